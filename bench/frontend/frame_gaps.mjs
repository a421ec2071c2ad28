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
