// Front-end figures in Chromium against brivant-headless --serve (not run by the tests):
// sanitising a 1 MiB newsletter-like body cold (median of 20) next to a bare DOMParser
// parse of the same text, a memo hit, and setLanguage("fr") from a cold page.
//   BRIVANT_BUILD_DIR=<build> node bench/frontend/frontend_bench.mjs
import { launchBrowser, openWindow, startHost } from "../../tests/frontend/support/host.mjs";

const RUNS = 20;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// One newsletter block: a layout table with inline styles, tracking images, links.
function newsletterBlock(i) {
  return (
    `<table role="presentation" width="100%" cellpadding="0" cellspacing="0" border="0" bgcolor="#f4f4f4" style="max-width: 600px; margin: 0 auto; font-family: Arial, sans-serif">` +
    `<tr><td style="padding: 24px 32px; background-color: #ffffff; border-bottom: 1px solid #e5e5e5">` +
    `<h2 style="color: #1a1a1a; font-size: 22px; line-height: 28px; margin: 0 0 12px 0">Article ${i}: what happened this week</h2>` +
    `<img src="https://cdn.news.example/img/${i}.jpg" width="536" height="240" alt="Picture ${i}" style="display: block; border: 0; width: 100%; height: auto">` +
    `<p style="color: #444444; font-size: 15px; line-height: 22px; margin: 12px 0">Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud exercitation ullamco laboris.</p>` +
    `<a href="https://click.news.example/r/${i}?utm_source=mail&amp;utm_medium=newsletter" style="display: inline-block; padding: 10px 18px; background-color: #2563b0; color: #ffffff; text-decoration: none; border-radius: 4px">Read more</a>` +
    `<div style="background-image: url(https://cdn.news.example/bg/${i}.png); padding: 8px" class="spacer" data-id="${i}"><span style="font-size: 12px; color: #999">Sponsored</span></div>` +
    `<img src="https://track.news.example/open/${i}.gif" width="1" height="1" alt="">` +
    `</td></tr></table>`
  );
}

function newsletter(bytes) {
  let body = "<html><head><style>td{font-family:Arial}</style></head><body>";
  for (let i = 0; body.length < bytes; i += 1) body += newsletterBlock(i);
  return body + "</body></html>";
}

const host = await startHost();
const browser = await launchBrowser();
try {
  const page = await openWindow(browser, host, "main");
  const text = newsletter(1024 * 1024);
  const figures = await page.evaluate(
    async ({ text, runs }) => {
      const { sanitizeMailHtml, clearSanitizerCache } = await import("/assets/themeEngine.js");
      const time = (fn) => {
        const start = performance.now();
        fn();
        return performance.now() - start;
      };
      const parse = [];
      const cold = [];
      const hit = [];
      for (let i = 0; i < runs; i += 1) {
        parse.push(time(() => new DOMParser().parseFromString(text, "text/html")));
        clearSanitizerCache();
        cold.push(time(() => sanitizeMailHtml(text, false)));
        hit.push(time(() => sanitizeMailHtml(text, false)));
      }
      const { blockedRemoteImages, html } = sanitizeMailHtml(text, false);
      return { parse, cold, hit, blockedRemoteImages, outLength: html.length };
    },
    { text, runs: RUNS },
  );
  await page.context().close();

  const language = [];
  for (let i = 0; i < 10; i += 1) {
    const cold = await openWindow(browser, host, "main");
    language.push(
      await cold.evaluate(async () => {
        const { setLanguage } = await import("/assets/themeEngine.js");
        const start = performance.now();
        await setLanguage("fr");
        return performance.now() - start;
      }),
    );
    await cold.context().close();
  }

  const parseMs = median(figures.parse);
  const coldMs = median(figures.cold);
  console.log(`input: ${text.length} characters, ${figures.blockedRemoteImages} blocked references, ${figures.outLength} characters out`);
  console.log(`bare DOMParser parse, median of ${RUNS}: ${parseMs.toFixed(1)} ms`);
  console.log(`sanitizeMailHtml cold, median of ${RUNS}: ${coldMs.toFixed(1)} ms (ratio ${(coldMs / parseMs).toFixed(2)})`);
  console.log(`sanitizeMailHtml memo hit, median of ${RUNS}: ${median(figures.hit).toFixed(3)} ms`);
  console.log(`setLanguage("fr") from a cold page (both catalogues and the relabel), median of 10: ${median(language).toFixed(1)} ms`);
} finally {
  await browser.close();
  await host.close();
}
