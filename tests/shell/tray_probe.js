// Injected into the main window by the tray test: it reports what pasting gives, first
// the files the test put on the clipboard, then, once the test has replaced them
// with a picture, that picture, and last what a clipboard owner that never answers
// gives. Findings leave through the system opener.
(async () => {
  if (location.pathname !== "/index.html") return;
  const host = window.__bvHost;
  const settle = (promise) => promise.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
  const report = (finding) => host.invoke("shell:open_url", { url: "https://probe.invalid/#" + encodeURIComponent(JSON.stringify(finding)) });

  await report({ files: await settle(host.invoke("read_clipboard_files")) });
  // Each waits for the test's next clipboard owner.
  const next = async (done) => {
    for (;;) {
      const answer = await settle(host.invoke("read_clipboard_image"));
      if (done(answer)) return answer;
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  };
  await report({ image: await next((a) => !a.ok || a.value !== null) });
  await report({ silent: await next((a) => !a.ok) });
})();
