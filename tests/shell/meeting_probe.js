// Injected into the real main window by the meeting-window test: it opens the meeting
// through the core and hands the answer to the system opener, which the test replaced.
(async () => {
  if (location.pathname !== "/index.html") return;
  const host = window.__bvHost;
  const answer = await host.invoke("open_meeting_window", { url: "__MEETING_URL__", title: "Probe" }).then(
    (value) => ({ ok: true, value: value ?? null }),
    (error) => ({ ok: false, error: String(error) }),
  );
  await host.invoke("shell:open_url", { url: "https://probe.invalid/#" + encodeURIComponent(JSON.stringify(answer)) });
})();
