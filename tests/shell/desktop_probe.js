// Injected into the real desktop windows by the smoke test: calls one command from
// the page, reports what came back through the system opener, and closes the window.
(async () => {
  const host = window.__bvHost;
  const outcome = await host.invoke("get_encryption_status").then(
    (value) => ({ ok: true, value }),
    (error) => ({ ok: false, error }),
  );
  const report = {
    href: location.href,
    title: document.title,
    hasApp: document.getElementById("app") !== null,
    keyVisible: document.documentElement.outerHTML.includes("__BV_KEY__"),
    hostFrozen: Object.isFrozen(host),
    outcome,
  };
  await host.invoke("shell:open_url", { url: "https://probe.invalid/#" + encodeURIComponent(JSON.stringify(report)) });
  await host.invoke("shell:window_close");
})();
