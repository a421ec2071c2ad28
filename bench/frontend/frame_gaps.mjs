// The gaps between a page's animation frames, recorded from start to stop: with the
// browser unpaced, each gap is what that frame cost.
export function startFrameGaps(page) {
  return page.evaluate(() => {
    window.gaps = [];
    window.stopFrames = false;
    let last = performance.now();
    const step = (now) => {
      window.gaps.push(now - last);
      last = now;
      if (!window.stopFrames) requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  });
}

// The gaps since startFrameGaps, without the first (it began before the recording).
export function stopFrameGaps(page) {
  return page.evaluate(() => {
    window.stopFrames = true;
    return window.gaps.slice(1);
  });
}

// Scrolls the element with id `scrollerId` from top to bottom, 480 px a frame: the gaps
// between those frames (without the first) and the most rows matching `rowSelector`
// that were in the page at once.
export function scrollFrameGaps(page, scrollerId, rowSelector) {
  return page.evaluate(
    async ([id, selector]) => {
      const scroller = document.getElementById(id);
      const gaps = [];
      let most = 0;
      scroller.scrollTop = 0;
      await new Promise((resolve) => requestAnimationFrame(resolve));
      let last = performance.now();
      while (scroller.scrollTop + scroller.clientHeight < scroller.scrollHeight - 1) {
        scroller.scrollTop += 480;
        await new Promise((resolve) => requestAnimationFrame(resolve));
        const now = performance.now();
        gaps.push(now - last);
        last = now;
        most = Math.max(most, scroller.querySelectorAll(selector).length);
      }
      return { gaps: gaps.slice(1), most, steps: gaps.length };
    },
    [scrollerId, rowSelector],
  );
}
