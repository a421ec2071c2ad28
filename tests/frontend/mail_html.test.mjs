// Received mail HTML in Chromium: what the sanitiser keeps and counts, and what a
// live page does with the result (no script runs, no outside request leaves it).
import assert from "node:assert/strict";
import { test } from "node:test";

import { useHostAndBrowser } from "./support/host.mjs";

const env = useHostAndBrowser();

const BLOCKED = '<img data-blocked-src="1" alt="[Externes Bild blockiert]">';
const LINK = 'target="_blank" rel="noopener noreferrer"';

// [what, input, expected without remote content, blocked, expected with remote content, blocked].
// A null expectation with remote content means: the same markup as without, and no count.
const CASES = [
  ["https image", '<img src="https://t.example/p.png">', BLOCKED, 1, '<img src="https://t.example/p.png">', 0],
  ["plain http image stays for the page policy to refuse", '<img src="http://t.example/p.png">', BLOCKED, 1, '<img src="http://t.example/p.png">', 0],
  ["blocked image keeps its own alt", '<img alt="Logo" src="https://t.example/p.png">', '<img alt="Logo" data-blocked-src="1">', 1, '<img alt="Logo" src="https://t.example/p.png">', 0],
  ["protocol-relative image", '<img src="//t.example/p.png">', BLOCKED, 1, "<img>", 0],
  ["backslash forms that the browser would read as network paths", '<img src="\\\\t.example\\p.png"><img src="/\\t.example/p.png"><a href="\\\\evil.example/">b</a>', "<img><img><a>b</a>", 0, null],
  ["cid and data images", '<img src="cid:logo@x"><img src="data:image/png;base64,iVBORw0KGgo=">', '<img src="cid:logo@x"><img src="data:image/png;base64,iVBORw0KGgo=">', 0, null],
  ["svg data and script images", '<img src="data:image/svg+xml;base64,PHN2Zz4="><img src="javascript:alert(1)">', "<img><img>", 0, null],
  ["srcset counts once and goes", '<img src="cid:a" srcset="https://t.example/a.png 1x, https://t.example/b.png 2x">', '<img src="cid:a">', 1, '<img src="cid:a">', 0],
  ["cell background counts and goes", '<table><tbody><tr><td background="https://t.example/bg.png">c</td></tr></tbody></table>', "<table><tbody><tr><td>c</td></tr></tbody></table>", 1, "<table><tbody><tr><td>c</td></tr></tbody></table>", 0],
  ["local background goes without a count", '<table background="bg.png"><tbody><tr><td>c</td></tr></tbody></table>', "<table><tbody><tr><td>c</td></tr></tbody></table>", 0, null],
  ["javascript with a blank", '<a href="java script:alert(1)">x</a>', "<a>x</a>", 0, null],
  ["javascript with a tab", '<a href="jav&#9;ascript:alert(1)">x</a>', "<a>x</a>", 0, null],
  ["javascript behind control characters", '<a href=" &#14; javascript:alert(1)">x</a>', "<a>x</a>", 0, null],
  ["anchor stays without target", '<a href="#top">t</a>', '<a href="#top">t</a>', 0, null],
  ["empty link stays without target", '<a href="">e</a>', '<a href="">e</a>', 0, null],
  ["mailto with a line break", '<a href="mailto:a@b.example&#10;Bcc:c@d.example">m</a>', "<a>m</a>", 0, null],
  ["mailto with an address", '<a href="mailto:a@b.example">m</a>', `<a href="mailto:a@b.example" ${LINK}>m</a>`, 0, null],
  ["bare mailto", '<a href="mailto:">m</a>', "<a>m</a>", 0, null],
  ["relative page keeps its text", '<a href="page.html">p</a>', "<a>p</a>", 0, null],
  ["web link, trimmed", '<a href=" HTTPS://Example.org/x ">x</a>', `<a href="HTTPS://Example.org/x" ${LINK}>x</a>`, 0, null],
  ["other schemes", '<a href="data:text/html,x">d</a><a href="file:///etc/passwd">f</a><a href="//evil.example/">s</a>', "<a>d</a><a>f</a><a>s</a>", 0, null],
  ["href only on links", '<div href="https://x.example/">d</div>', "<div>d</div>", 0, null],
  ["negative margin and red", '<p style="margin-left: -20px; color: red">x</p>', '<p style="color: red">x</p>', 0, null],
  ["negative margin in a list of values", '<p style="margin: 0 0, -4px 0;padding:2px">x</p>', '<p style="padding: 2px">x</p>', 0, null],
  ["display outside the list", '<div style="display: fixed">x</div>', "<div>x</div>", 0, null],
  ["display in any case", '<div style="display: BLOCK">x</div>', '<div style="display: BLOCK">x</div>', 0, null],
  ["properties outside the set", '<div style="position: fixed; top: 0; z-index: 9">x</div>', "<div>x</div>", 0, null],
  ["forbidden tokens and escapes", '<div style="width: expression(alert(1)); color: var(--x); height: \\31 0px; font-size: 12px">x</div>', '<div style="font-size: 12px">x</div>', 0, null],
  ["background url", '<div style="background: url(https://t.example/bg.png)">x</div>', "<div>x</div>", 1, '<div style="background: url(https://t.example/bg.png)">x</div>', 0],
  ["URL( in capitals", '<div style="background-image: URL(https://t.example/a.png)">x</div>', "<div>x</div>", 1, '<div style="background-image: URL(https://t.example/a.png)">x</div>', 0],
  ["url with a blank before the parenthesis", '<div style="background-image: url (&quot;https://t.example/a.png&quot;)">x</div>', "<div>x</div>", 1, '<div style="background-image: url (&quot;https://t.example/a.png&quot;)">x</div>', 0],
  ["Image-Set with a blank", '<div style="background-image: Image-Set (&quot;https://t.example/a.png&quot; 1x)">x</div>', "<div>x</div>", 1, "<div>x</div>", 0],
  ["-WEBKIT-IMAGE-SET(", '<div style="background-image: -WEBKIT-IMAGE-SET(url(https://t.example/a.png) 1x)">x</div>', "<div>x</div>", 1, "<div>x</div>", 0],
  ["Cross-Fade(", '<div style="background-image: Cross-Fade(url(https://t.example/a.png), url(https://t.example/b.png), 50%)">x</div>', "<div>x</div>", 1, "<div>x</div>", 0],
  ["data url in a style counts too", "<div style=\"background-image: url('data:image/gif,GIF89a')\">x</div>", "<div>x</div>", 1, "<div>x</div>", 0],
  ["url that is not a whole call", '<div style="background: url(https://t.example/a.png) url(https://t.example/b">x</div>', "<div>x</div>", 1, "<div>x</div>", 0],
  ["comment inside a function name", '<span style="color: red; background-image: u/**/rl(https://t.example/a.png)">x</span>', '<span style="color: red">x</span>', 1, '<span style="color: red; background-image: url(https://t.example/a.png)">x</span>', 0],
  ["form with its inputs", '<form action="https://x.example/"><input name="a"><button>b</button></form>after', "after", 0, null],
  ["unknown tags are unwrapped", "<custom-el>one <o:p>two</o:p></custom-el>", "one two", 0, null],
  ["removed tags take their content", "<p>a</p><script>alert(1)</script><style>p{}</style><iframe src=x></iframe><svg><text>s</text></svg>", "<p>a</p>", 0, null],
  ["head and body attributes are not part of it", '<html><head><title>T</title><meta charset="x"><style>b{}</style></head><body bgcolor="red" onload="x()"><p>b</p></body></html>', "<p>b</p>", 0, null],
  ["attributes outside the set", '<b onclick="x()" class="c" id="i" data-x="1" title=" t ">b</b>', '<b title="t">b</b>', 0, null],
  ["own target and marker attributes are dropped", '<a target="_self" data-blocked-src="1">a</a>', "<a>a</a>", 0, null],
  ["table attributes stay", '<table border="0" cellpadding="4" width="100%"><tbody><tr><td colspan="2" valign="top" bgcolor="#fff">c</td></tr></tbody></table>', '<table border="0" cellpadding="4" width="100%"><tbody><tr><td colspan="2" valign="top" bgcolor="#fff">c</td></tr></tbody></table>', 0, null],
];

// Typed in from public collections of XSS vectors: the OWASP XSS Filter Evasion Cheat
// Sheet, the HTML5 Security Cheatsheet (html5sec.org), PortSwigger's XSS cheat sheet and
// published mutation-XSS write-ups (noscript/title parsing differences, the math/mglyph
// and form/math namespace confusions). Every payload sets window.__xss when it runs and
// reaches the outside only through the hosts *.example.
const VECTORS = [
  "<script>window.__xss=1</script>",
  "<SCRIPT SRC=https://evil.example/xss.js></SCRIPT>",
  '<img src=x onerror="window.__xss=1">',
  "<IMG SRC=\"javascript:window.__xss=1\">",
  "<IMG SRC=JaVaScRiPt:window.__xss=1>",
  '<IMG """><SCRIPT>window.__xss=1</SCRIPT>">',
  "<IMG SRC=&#106;&#97;&#118;&#97;&#115;&#99;&#114;&#105;&#112;&#116;&#58;&#119;&#105;&#110;&#100;&#111;&#119;&#46;&#95;&#95;&#120;&#115;&#115;&#61;&#49;>",
  "<img src=x:alert(alt) onerror=eval(src) alt=0>",
  "<svg onload=window.__xss=1>",
  "<svg/onload=window.__xss=1>",
  "<svg><script>window.__xss=1</script></svg>",
  "<svg><style><img src=x onerror=window.__xss=1></style></svg>",
  "<math><style><img src=x onerror=window.__xss=1></style></math>",
  "<math><mtext><table><mglyph><style><img src=x onerror=window.__xss=1>",
  "<form><math><mtext></form><form><mglyph><style></math><img src onerror=window.__xss=1>",
  "<math><mi><mglyph><svg><mtext><textarea><path id=\"</textarea><img onerror=window.__xss=1 src=1>\">",
  '<noscript><p title="</noscript><img src=x onerror=window.__xss=1>">',
  "<title><img src=x onerror=window.__xss=1></title>",
  "<textarea><img src=x onerror=window.__xss=1></textarea>",
  "<xmp><img src=x onerror=window.__xss=1></xmp>",
  "<noembed><img src=x onerror=window.__xss=1></noembed>",
  "<template><img src=x onerror=window.__xss=1></template>",
  "<style><style/><img src=x onerror=window.__xss=1>",
  "<!--><img src=x onerror=window.__xss=1>-->",
  "<![CDATA[><img src=x onerror=window.__xss=1>]]>",
  '<p title="</p><img src=x onerror=window.__xss=1>">x</p>',
  '<a href="javascript:window.__xss=1">a</a>',
  '<a href="&#106;avascript:window.__xss=1">a</a>',
  '<a href="jav&#x09;ascript:window.__xss=1">a</a>',
  '<a href="data:text/html;base64,PHNjcmlwdD5wYXJlbnQuX194c3M9MTwvc2NyaXB0Pg==">a</a>',
  '<a href="https://ok.example/" onmouseover="window.__xss=1">a</a>',
  '<iframe src="javascript:window.top.__xss=1"></iframe>',
  '<iframe srcdoc="<script>parent.__xss=1</script>"></iframe>',
  '<object data="javascript:window.__xss=1"></object>',
  '<embed src="data:text/html,<script>parent.__xss=1</script>">',
  "<body onload=window.__xss=1>",
  "<frameset onload=window.__xss=1>",
  "<input autofocus onfocus=window.__xss=1>",
  "<details open ontoggle=window.__xss=1>d</details>",
  "<video><source onerror=\"window.__xss=1\"></video>",
  "<audio src=x onerror=window.__xss=1>",
  "<marquee onstart=window.__xss=1>m</marquee>",
  "<isindex action=javascript:window.__xss=1 type=image>",
  '<meta http-equiv="refresh" content="0;url=javascript:window.__xss=1">',
  '<base href="javascript:/a/-alert(1)///////"><a href=../lol/safari.html>test</a>',
  '<link rel=stylesheet href="https://evil.example/x.css">',
  "<style>@import 'https://evil.example/x.css';</style>",
  '<div style="background-image:url(javascript:window.__xss=1)">d</div>',
  '<div style="width: expression(window.__xss=1)">d</div>',
  "<DIV STYLE=\"background-image:\\0075\\0072\\006C\\0028'\\006a\\0061\\0076\\0061\\0073\\0063\\0072\\0069\\0070\\0074\\003a'\\0029\">d</DIV>",
  "<div style=\"background-image: url(&#1;javascript:window.__xss=1)\">d</div>",
  '<div style="background:url(//tracker.example/x.png)">d</div>',
  '<img src="https://tracker.example/p.gif" width="1" height="1">',
  '<img srcset="https://tracker.example/a.png 1x">',
  '<table background="https://tracker.example/bg.png"><tr><td>t</td></tr></table>',
  '<span style="background: image-set(&quot;https://tracker.example/a.png&quot; 1x)">s</span>',
  '<a href="mailto:x@y.example&#13;&#10;Bcc:z@q.example">m</a>',
  '<select><noembed></select><script>window.__xss=1</script>',
  '<img src="x` `<script>window.__xss=1</script>"` `>',
  "<svg><a xlink:href=\"javascript:window.__xss=1\"><text x=20 y=20>x</text></a></svg>",
];

// A page of the loopback origin without any policy, so that a running script would
// really set the flag; every request off 127.0.0.1 is recorded and aborted.
async function openProbePage() {
  const context = await env.browser.newContext();
  const outside = [];
  context.on("request", (request) => {
    const url = new URL(request.url());
    // cid: and data: references never leave the machine.
    if (/^(https?|wss?|ftp):$/.test(url.protocol) && url.hostname !== "127.0.0.1") outside.push({ url: url.href, type: request.resourceType() });
  });
  await context.route((url) => url.hostname !== "127.0.0.1", (route) => route.abort());
  await context.route("**/probe-without-policy", (route) => route.fulfill({ contentType: "text/html", body: "<!doctype html><body></body>" }));
  const page = await context.newPage();
  await page.goto(new URL("/probe-without-policy", env.host.url).href);
  await page.evaluate(async () => {
    window.runtime = await import("/assets/themeEngine.js");
  });
  return { page, outside, close: () => context.close() };
}

test("the sanitiser's table in both remote modes; the second check finds nothing in its output", async () => {
  const probe = await openProbePage();
  const results = await probe.page.evaluate((cases) => {
    const { sanitizeMailHtml, insertCheckedHtml, clearSanitizerCache } = window.runtime;
    clearSanitizerCache();
    return cases.map(([, input]) =>
      [false, true].map((remote) => {
        const result = sanitizeMailHtml(input, remote);
        return { ...result, recheck: insertCheckedHtml(document.createElement("div"), result.html) };
      }),
    );
  }, CASES);
  CASES.forEach(([what, , html, blocked, remoteHtml, remoteBlocked], i) => {
    const [off, on] = results[i];
    assert.deepEqual([off.html, off.blockedRemoteImages], [html, blocked], `${what}, remote off`);
    assert.deepEqual([on.html, on.blockedRemoteImages], remoteHtml === null ? [html, 0] : [remoteHtml, remoteBlocked], `${what}, remote on`);
    assert.equal(off.recheck + on.recheck, 0, `${what}: the second check removed something`);
  });
  await probe.close();
});

test("no vector runs script or reaches outside when rendered; links go to the handler only", async () => {
  const probe = await openProbePage();
  const findings = await probe.page.evaluate(async (vectors) => {
    const { sanitizeMailHtml, renderMailHtml, insertCheckedHtml } = window.runtime;
    window.__xss = 0;
    const out = { recheck: [], handled: [], markup: [] };
    for (const remote of [false, true]) {
      for (const vector of vectors) {
        const { html } = sanitizeMailHtml(vector, remote);
        if (insertCheckedHtml(document.createElement("div"), html) !== 0) out.recheck.push(vector);
        // What a fresh parse of the output builds: no handler, no script address, no foreign markup.
        const parsed = document.createElement("template");
        parsed.innerHTML = html;
        const unsafe = Array.from(parsed.content.querySelectorAll("*")).some(
          (el) =>
            ["script", "style", "iframe", "svg", "math", "object", "embed", "base", "meta", "link", "form"].includes(el.localName) ||
            Array.from(el.attributes).some((a) => a.name.startsWith("on") || /^\s*(javascript|data|vbscript):/i.test(a.value)),
        );
        if (unsafe) out.markup.push(html);
        const hostElement = document.createElement("div");
        document.body.append(hostElement);
        renderMailHtml(hostElement, html, (href) => out.handled.push(href));
        for (const link of hostElement.shadowRoot.querySelectorAll("a")) link.click();
        for (const field of hostElement.shadowRoot.querySelectorAll("*")) field.focus?.();
      }
    }
    // The probe itself: unsanitised markup does run here.
    const control = document.createElement("div");
    control.innerHTML = '<img src="/missing.png" onerror="window.__control = 1">';
    document.body.append(control);
    // Error and load events of the rendered images fire after a turn of the event loop.
    await new Promise((resolve) => setTimeout(resolve, 500));
    out.control = window.__control;
    out.xss = window.__xss;
    out.location = location.pathname;
    return out;
  }, VECTORS);
  assert.equal(findings.control, 1, "the probe page does not run inline handlers");
  assert.equal(findings.xss, 0, "a vector ran script");
  assert.equal(findings.location, "/probe-without-policy", "a link navigated the page");
  assert.deepEqual(findings.recheck, []);
  assert.deepEqual(findings.markup, []);
  for (const href of findings.handled) assert.match(new URL(href).protocol, /^(https?|mailto):$/, href);
  // Without remote content nothing leaves; with it only images do.
  assert.deepEqual(probe.outside.filter((r) => r.type !== "image"), []);
  assert.ok(probe.outside.every((r) => !r.url.includes("tracker.example") || r.type === "image"));
  await probe.close();
});

test("without remote content nothing is requested at all", async () => {
  const probe = await openProbePage();
  await probe.page.evaluate(async (inputs) => {
    const { sanitizeMailHtml, renderMailHtml } = window.runtime;
    for (const input of inputs) {
      const hostElement = document.createElement("div");
      document.body.append(hostElement);
      renderMailHtml(hostElement, sanitizeMailHtml(input, false).html, () => {});
    }
    await new Promise((resolve) => setTimeout(resolve, 300));
  }, [...VECTORS, ...CASES.map(([, input]) => input)]);
  assert.deepEqual(probe.outside, []);
  await probe.close();
});

test("the rendered body: own shadow root, tracking pixels hidden, links handed over", async () => {
  const probe = await openProbePage();
  const seen = await probe.page.evaluate(async () => {
    const { sanitizeMailHtml, renderMailHtml } = window.runtime;
    const hostElement = document.createElement("div");
    document.body.append(hostElement);
    const handled = [];
    const { html } = sanitizeMailHtml(
      '<p class="x">Hi <a href="https://example.org/a">there</a> <a href="#top">top</a></p><img src="cid:p" width="1" height="1"><img src="cid:q" width="20" height="20">',
      false,
    );
    renderMailHtml(hostElement, html, (href) => handled.push(href));
    const root = hostElement.shadowRoot;
    const [link, anchor] = root.querySelectorAll("a");
    const clickEvent = new MouseEvent("click", { bubbles: true, cancelable: true });
    link.dispatchEvent(clickEvent);
    anchor.click();
    const [pixel, picture] = root.querySelectorAll("img");
    const shown = { pixel: getComputedStyle(pixel).display, picture: getComputedStyle(picture).display };
    const containerClass = root.querySelector("div").className;
    renderMailHtml(hostElement, "<p>second</p>", () => {});
    return {
      handled,
      prevented: clickEvent.defaultPrevented,
      ...shown,
      containerClass,
      afterSecondRender: root.querySelector(".bv-shadow-email").innerHTML,
      children: root.children.length,
    };
  });
  assert.deepEqual(seen.handled, ["https://example.org/a"]);
  assert.equal(seen.prevented, true);
  assert.equal(seen.pixel, "none");
  assert.equal(seen.picture, "inline");
  assert.equal(seen.containerClass, "bv-shadow-email");
  assert.equal(seen.afterSecondRender, "<p>second</p>");
  assert.equal(seen.children, 2, "one style element and one container");
  await probe.close();
});

test("the memo answers equal text and flag, forgets the least recently used, and is cleared", async () => {
  const probe = await openProbePage();
  const memo = await probe.page.evaluate(() => {
    const { sanitizeMailHtml, clearSanitizerCache } = window.runtime;
    clearSanitizerCache();
    const body = (n) => `<p>message ${n}</p>`;
    const first = sanitizeMailHtml(body(0), false);
    const out = {
      hit: sanitizeMailHtml(body(0), false) === first,
      otherFlag: sanitizeMailHtml(body(0), true) !== first,
    };
    // A long text whose sample and first 64 characters agree: only the full text tells them apart.
    const long = "a".repeat(10000) + "<b>x</b>";
    const twin = "a".repeat(10000) + "<i>x</i>";
    out.longTwins = sanitizeMailHtml(long, false).html !== sanitizeMailHtml(twin, false).html;
    clearSanitizerCache();
    const results = [];
    for (let n = 0; n < 20; n += 1) results.push(sanitizeMailHtml(body(n), false));
    sanitizeMailHtml(body(0), false); // used again: message 1 is now the oldest
    sanitizeMailHtml(body(20), false); // the 21st entry pushes message 1 out
    out.recentlyUsedKept = sanitizeMailHtml(body(0), false) === results[0];
    out.othersKept = sanitizeMailHtml(body(19), false) === results[19];
    out.oldestEvicted = sanitizeMailHtml(body(1), false) !== results[1];
    clearSanitizerCache();
    out.clearedIsNew = sanitizeMailHtml(body(0), false) !== results[0];
    return out;
  });
  assert.deepEqual(memo, { hit: true, otherFlag: true, longTwins: true, recentlyUsedKept: true, othersKept: true, oldestEvicted: true, clearedIsNew: true });
  await probe.close();
});

test("safe data images for photos and avatars", async () => {
  const probe = await openProbePage();
  const verdicts = await probe.page.evaluate(() =>
    [
      "data:image/png;base64,iVBORw0KGgo=",
      " DATA:IMAGE/JPEG;BASE64,/9j/4AAQ\r\nSkZJRg== ",
      "data:image/jpg;base64,/9j/",
      "data:image/webp;base64,UklGR",
      "data:image/gif;base64,R0lGOD",
      "data:image/svg+xml;base64,PHN2Zz4=",
      "data:image/png,rawbytes",
      "data:image/png;base64,iVBOR<script>",
      "https://example.org/a.png",
      "",
    ].map((text) => window.runtime.isSafeDataImage(text)),
  );
  assert.deepEqual(verdicts, [true, true, true, true, true, false, false, false, false, false]);
  await probe.close();
});
