import { serve } from "/tmp/dev/serve.mjs";
import { launchBrowser } from "./support/host.mjs";
const s = await serve(); const b = await launchBrowser();
const page = await b.newPage({ viewport: { width: 1200, height: 900 } });
await page.route("**/sheet", (r) => r.fulfill({ contentType: "text/html", body: "<body style='font:11px sans-serif;margin:8px'></body>" }));
await page.goto(new URL("/sheet", s.url).href);
const names = process.argv[2].split(" ");
await page.evaluate(async (names) => {
  const { iconSvg } = await import("/assets/themeEngine.js");
  document.body.innerHTML = names.map((n) => `<div style="display:inline-block;width:90px;height:78px;text-align:center">${iconSvg(n, 44)}<br>${n}</div>`).join("");
}, names);
await page.screenshot({ path: "/tmp/dev/icons.png" });
await b.close(); s.close();
