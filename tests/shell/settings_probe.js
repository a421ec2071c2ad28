// Injected into the real main window by the screenshot test's settings run. Each stage
// shows one view with the theme "system" and reports through the system opener; each
// flip of the desktop's colour scheme moves it to the next stage, so every view is
// photographed light and then dark. The driver planted two crash records and runs a
// loopback server account that accepts support tickets.
(async () => {
  if (location.pathname !== "/index.html") return;
  const host = window.__bvHost;
  const report = (finding) => host.invoke("shell:open_url", { url: "https://probe.invalid/#" + encodeURIComponent(JSON.stringify(finding)) });
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const until = async (check) => {
    for (let i = 0; i < 300 && !check(); i++) await pause(50);
  };
  const url = (p) => new URL(p, location.href).href;
  let main;
  let support;
  let update;
  try {
    main = await import(url("/assets/main.js"));
    support = await import(url("/assets/supportDialogs.js"));
    update = await import(url("/assets/updateDialog.js"));
  } catch (error) {
    await report({ stage: "load", error: String(error) });
    return;
  }
  const facts = window.__bvSettingsShots;
  const PASSWORD = "Bildschirm-Tresor-2026!";
  const $ = (id) => document.getElementById(id);
  const release = {
    currentVersion: "1.2.17",
    latestVersion: "1.3.0",
    updateAvailable: true,
    pubDate: "2026-12-18",
    notesDe: "Schnellere Volltextsuche über 100.000 Nachrichten.\nNeue Akzentfarben und ein ruhigerer Lesebereich.",
    notesEn: "Faster full-text search.",
    platformKey: "linux-x86_64-portable",
    downloadUrl: "https://updates.example.test/downloads/desktop/brivant-1.3.0",
    sha256: "9f2c4e7a1b3d5f60718293a4b5c6d7e8f90112233445566778899aabbccddeeff",
    sizeBytes: 48_234_496,
    signatureVerified: true,
    checkedAtUtc: new Date().toISOString(),
  };

  // The account wizard opens by itself on a start without accounts: it is let go; the
  // server account that relays support tickets is added through the core.
  let prepared = false;
  const prepare = async () => {
    if (prepared) return;
    prepared = true;
    const modal = $("accountModal");
    await until(() => !modal.classList.contains("hidden"));
    $("btnWizCancel")?.click();
    await host.invoke("add_account", { input: { kind: "brivant", displayName: "Anna Berger", email: facts.email, password: facts.password, serverUrl: facts.serverUrl } });
    await main.reloadMailWorkspace();
  };
  const hideBanner = () => $("bvCrashRecoveryBanner")?.remove();
  const closeDialogs = () => {
    $("bvSupportReportOverlay")?.remove();
    $("updateModal").classList.add("hidden");
  };
  // `server`: the category is a page of the server account, drawn into the shared panel.
  const openSettings = async (category, ready, server = false) => {
    main.state.settingsCategory = category;
    // Emptied first: the wait below must see the new build, not the last one.
    $("tabSettings").replaceChildren();
    main.switchTab("settings");
    const panel = server ? "__server__" : category;
    await until(() => main.state.settingsCategory === category && document.querySelector(`[data-set-panel="${panel}"]:not(.hidden)`) && (!ready || ready()));
  };
  const typePassword = (id, text) => {
    const input = $(id);
    input.value = text;
    input.dispatchEvent(new Event("input"));
  };

  const views = [
    ["settings-system", async () => openSettings("system")],
    ["encryption-off", async () => {
      await openSettings("encryption", () => $("encNewPw"));
      typePassword("encNewPw", "Sommer2026");
    }],
    ["encryption-on", async () => {
      if (!main.state.encryption.enabled) await host.invoke("enable_local_encryption", { password: PASSWORD });
      await openSettings("encryption", () => $("chgNewPw"));
      typePassword("chgNewPw", "Neues-Tresor-Passwort-1");
    }],
    ["updates", async () => {
      main.state.latestUpdate = release;
      main.refreshUpdatePill();
      await openSettings("updates", () => $("btnOpenUpdateFromSettings"));
    }],
    ["feedback", async () => openSettings("feedback", () => $("btnSettingsSendCrash"))],
    ["server-account", async () => openSettings("account", () => $("shAccForm"), true)],
    ["server-region", async () => openSettings("region", () => $("shRegionForm"), true)],
    ["server-sessions", async () => openSettings("sessions", () => document.querySelector(".bv-sh-device"), true)],
    ["server-security", async () => {
      await openSettings("security", () => $("shStartTotp"), true);
      $("shStartTotp").click();
      await until(() => !$("shTotpSetupBox").classList.contains("hidden"));
    }],
    ["crash-banner", async () => {
      main.switchTab("mail");
      await support.showCrashRecoveryBanner(main.supportDialogOptions());
    }],
    ["support-dialog", async () => {
      await support.showCrashRecoveryBanner(main.supportDialogOptions());
      $("btnCrashReviewSend").click();
      await until(() => $("srForm"));
    }],
    ["support-thanks", async () => {
      await support.openSupportReport({ ...main.supportDialogOptions(), initialCategory: "feedback" });
      $("srSubject").value = "Ordnerbaum springt nach dem Sync";
      $("srDesc").value = "Nach jedem Sync springt der Ordnerbaum an den Anfang zurück.";
      $("srForm").requestSubmit();
      await until(() => $("srTicketNumber") || !$("srErr").classList.contains("hidden"));
    }],
    ["update-dialog", async () => {
      main.switchTab("mail");
      update.openUpdateModal(release);
      update.showUpdateProgress({ phase: "downloading", percent: 57, message: "Lade Update herunter (57%) ..." });
    }],
  ];
  const stages = views.flatMap(([name, run]) => [[`${name}-light`, run], [`${name}-dark`, run]]);

  const media = matchMedia("(prefers-color-scheme: dark)");
  let stage = 0;
  const show = async () => {
    const [name, run] = stages[stage];
    try {
      await prepare();
      closeDialogs();
      hideBanner();
      main.state.settings = { ...main.state.settings, theme: "system" };
      await main.applySettings();
      await run();
      $("toast").classList.add("hidden");
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      await report({
        stage: name,
        dark: media.matches,
        theme: document.documentElement.getAttribute("data-theme"),
        ticket: $("srTicketNumber")?.textContent ?? null,
        supportError: $("srErr") && !$("srErr").classList.contains("hidden") ? $("srErr").textContent : null,
        banner: !!$("bvCrashRecoveryBanner"),
        title: $("shPageTitle")?.textContent ?? null,
      });
    } catch (error) {
      await report({ stage: name, error: String(error?.stack ?? error) });
    }
  };
  media.addEventListener("change", () => {
    stage += 1;
    if (stage < stages.length) show();
    else host.invoke("shell:window_close");
  });
  await show();
})();
