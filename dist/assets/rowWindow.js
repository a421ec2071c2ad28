// A long list of rows of one height, drawn only near the viewport of its scroll box: two
// spacers stand for the rows above and below, and a scroll step builds only the rows that
// came into reach. Clicks and changes are best taken by the host, whose rows come and go.
const OVERSCAN = 24;

// `host` lies in `scroller`; `rowHtml(i)` is the markup of row i, `pitch` its height in
// pixels together with what separates it from the next.
export function windowRows(scroller, host, { count, pitch, rowHtml }) {
  const spacer = (height) => `<div class="bv-row-spacer" aria-hidden="true" style="height:${height}px"></div>`;
  let start = 0;
  let end = 0;
  let queued = false;
  const range = () => {
    // The host's top inside the scrolled content: what lies above it scrolls too.
    const offset = host.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop;
    const top = Math.max(0, scroller.scrollTop - offset);
    const height = scroller.clientHeight || 800;
    const first = Math.floor(top / pitch);
    const last = Math.ceil((top + height) / pitch);
    return [Math.max(0, first - OVERSCAN), Math.min(count, last + OVERSCAN)];
  };
  const slice = (from, to) => {
    let html = "";
    for (let i = from; i < to; i++) html += rowHtml(i);
    return html;
  };
  const draw = () => {
    queued = false;
    if (!host.isConnected) return;
    const [from, to] = range();
    if (from === start && to === end) return;
    const above = host.firstElementChild;
    const below = host.lastElementChild;
    if (from >= end || to <= start) {
      while (above.nextElementSibling !== below) above.nextElementSibling.remove();
      below.insertAdjacentHTML("beforebegin", slice(from, to));
    } else {
      for (let i = start; i < from; i++) above.nextElementSibling.remove();
      for (let i = to; i < end; i++) below.previousElementSibling.remove();
      if (from < start) above.insertAdjacentHTML("afterend", slice(from, start));
      if (to > end) below.insertAdjacentHTML("beforebegin", slice(end, to));
    }
    start = from;
    end = to;
    above.style.height = `${start * pitch}px`;
    below.style.height = `${(count - end) * pitch}px`;
  };
  host.innerHTML = spacer(0) + spacer(count * pitch);
  draw();
  scroller.addEventListener(
    "scroll",
    () => {
      if (queued) return;
      queued = true;
      requestAnimationFrame(draw);
    },
    { passive: true },
  );
  // Scrolls the box to `top` and draws the rows there at once.
  return {
    scrollTo(top) {
      scroller.scrollTop = top;
      draw();
    },
  };
}
