// Injected into the main window by the tray test: it reports what pasting gives, first
// the files the test put on the clipboard, then, once the test has replaced them
// with a picture, that picture. Findings leave through the system opener.
(async () => {
  if (location.pathname !== "/index.html") return;
  const host = window.__bvHost;
  const settle = (promise) => promise.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
  const report = (finding) => host.invoke("shell:open_url", { url: "https://probe.invalid/#" + encodeURIComponent(JSON.stringify(finding)) });

  await report({ files: await settle(host.invoke("read_clipboard_files")) });
  for (;;) {
    const image = await settle(host.invoke("read_clipboard_image"));
    if (!image.ok || image.value !== null) {
      await report({ image });
      return;
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
})();
