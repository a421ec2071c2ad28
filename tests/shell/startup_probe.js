// Injected into the real desktop windows by the start-up test. The main page reports
// what get_settings answers; a compose page reports its address and closes. Reports
// travel through the system opener, which the test replaces.
(async () => {
  const host = window.__bvHost;
  const report = (kind, data) =>
    host.invoke("shell:open_url", { url: `https://probe.invalid/${kind}#` + encodeURIComponent(JSON.stringify(data)) });
  if (location.pathname === "/compose.html") {
    await report("compose", { href: location.href });
    await host.invoke("shell:window_close");
    return;
  }
  const settings = await host.invoke("get_settings").then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
  await report("main", { href: location.href, settings });
})();
