// Injected into the real main window by the screenshot test. It applies one look per
// stage with the theme "system" and reports the page's computed styles through the
// system opener; each change of the desktop's colour scheme (the test flips it after
// every screenshot) moves it to the next stage, and after the last it closes the window.
// Later stages add the test's IMAP account through the core and show its inbox; two of
// them switch encryption on and lock the vault through the core, then unlock it through
// the lock screen's form; one opens a message in the reading pane; the last ones show the
// design dialog over preset wallpapers, light- and dark-toned presets, the command
// palette with mail rows, the structured search, the phishing dialog for each verdict
// and the PDF menu.
(async () => {
  if (location.pathname !== "/index.html") return;
  const host = window.__bvHost;
  const report = (finding) =>
    host.invoke("shell:open_url", { url: "https://probe.invalid/#" + encodeURIComponent(JSON.stringify(finding)) });
  let runtime;
  try {
    // A user script resolves module names against no page: give the whole URL.
    runtime = await import(new URL("/assets/themeEngine.js", location.href).href);
  } catch (error) {
    await report({ stage: "load", error: String(error) });
    return;
  }
  if (typeof runtime.renderIcons === "function") runtime.renderIcons(document);

  // A soft gradient picture made here, as a user's own wallpaper.
  const wallpaper = () => {
    const canvas = document.createElement("canvas");
    canvas.width = 670;
    canvas.height = 430;
    const g = canvas.getContext("2d");
    const sky = g.createLinearGradient(0, 0, 670, 430);
    sky.addColorStop(0, "#1E3A8A");
    sky.addColorStop(0.55, "#0E7490");
    sky.addColorStop(1, "#F59E0B");
    g.fillStyle = sky;
    g.fillRect(0, 0, 670, 430);
    for (const [x, y, r, c] of [[140, 120, 160, "rgba(255,255,255,.18)"], [520, 300, 200, "rgba(236,72,153,.25)"]]) {
      const glow = g.createRadialGradient(x, y, 0, x, y, r);
      glow.addColorStop(0, c);
      glow.addColorStop(1, "rgba(255,255,255,0)");
      g.fillStyle = glow;
      g.fillRect(0, 0, 670, 430);
    }
    return canvas.toDataURL("image/png");
  };

  const stages = [
    { name: "light", accent: "brivant", prefs: {} },
    { name: "dark", accent: "brivant", prefs: {} },
    { name: "light-bottom-compact", accent: "violet", prefs: { readingPaneLayout: "bottom", listDensity: "compact", folderDensity: "compact" } },
    { name: "dark-wallpaper-cards", accent: "custom:#0EA5E9", prefs: { background: "custom", bgStyle: "cards", railStyle: "pill" }, wallpaper: true },
    { name: "light-account-cards", accent: "brivant", prefs: {}, account: true },
    { name: "dark-account-table", accent: "brivant", prefs: { listViewMode: "table" }, account: true },
    { name: "light-locked", accent: "brivant", prefs: {}, vault: "lock" },
    { name: "dark-unlocked", accent: "brivant", prefs: {}, vault: "unlock" },
    { name: "light-message", accent: "brivant", prefs: {}, account: true, open: true },
    { name: "dark-design-aurora", accent: "teal", prefs: { background: "preset:aurora", bgStyle: "cards" }, account: true, design: true },
    { name: "light-design-waves", accent: "brivant", prefs: { background: "preset:waves" }, account: true, design: true },
    { name: "dark-preset-sand", accent: "brivant", prefs: { background: "preset:sand" }, account: true },
    { name: "light-preset-sand", accent: "brivant", prefs: { background: "preset:sand" }, account: true },
    { name: "dark-preset-night", accent: "brivant", prefs: { background: "preset:night" }, account: true },
    { name: "light-preset-night", accent: "brivant", prefs: { background: "preset:night" }, account: true },
    { name: "dark-palette", accent: "brivant", prefs: {}, account: true, palette: "Angebot" },
    { name: "light-palette", accent: "brivant", prefs: {}, account: true, palette: "Rechnung" },
    { name: "dark-structured-search", accent: "brivant", prefs: {}, account: true, search: true },
    { name: "light-structured-search", accent: "brivant", prefs: {}, account: true, search: true },
    { name: "dark-phishing-suspicious", accent: "brivant", prefs: {}, account: true, phishing: { score: 3.2, auth: { spf: "pass", dkim: "pass", dmarc: "none" }, findings: [{ severity: "medium", ruleId: "R-17", description: "Antwortadresse weicht vom Absender ab", scoreDelta: 2 }], linkDomains: ["example.org"] } },
    { name: "light-phishing", accent: "brivant", prefs: {}, account: true, phishing: { verdict: "phishing", score: 7.5, auth: { spf: "fail", dkim: "none", dmarc: "fail" }, findings: [{ severity: "high", title: "Absender-Domain weicht ab", detail: "Anzeigename nennt paypal.com, die Adresse kommt von pay-pal-secure.example", points: 3 }, { severity: "medium", title: "Neue Link-Domain", detail: "Erstmals gesehen vor 2 Tagen", points: 1.5 }, "Dringlichkeit im Betreff"], linkDomains: ["pay-pal-secure.example", "bit.ly"] } },
    { name: "dark-pdf-menu", accent: "brivant", prefs: {}, account: true, open: true, pdf: true },
    { name: "light-phishing-clean", accent: "brivant", prefs: {}, account: true, phishing: { verdict: "clean", score: 0.4, auth: { spf: "pass", dkim: "pass", dmarc: "pass" }, findings: [] } },
    { name: "dark-notes", accent: "brivant", prefs: {}, account: true, tab: "notes" },
    { name: "light-contacts", accent: "brivant", prefs: {}, account: true, tab: "contacts" },
    { name: "dark-tasks", accent: "brivant", prefs: {}, account: true, tab: "tasks" },
    { name: "light-calendar-week", accent: "brivant", prefs: {}, account: true, tab: "calendar", calMode: "week" },
    { name: "dark-calendar-week", accent: "brivant", prefs: {}, account: true, tab: "calendar", calMode: "week" },
    { name: "light-calendar-month", accent: "brivant", prefs: {}, account: true, tab: "calendar", calMode: "month" },
    { name: "dark-calendar-agenda", accent: "brivant", prefs: {}, account: true, tab: "calendar", calMode: "agenda" },
  ];
  // What the later stages leave open is closed before the next one.
  const closeOverlays = async (main) => {
    document.getElementById("designModal").classList.add("hidden");
    document.getElementById("bvGenericOverlay")?.remove();
    main.closeContextMenu();
    if (!document.getElementById("commandPaletteOverlay").classList.contains("hidden")) document.getElementById("btnCommandPalette").click();
  };
  const until = async (check) => {
    for (let i = 0; i < 200 && !check(); i++) await pause(50);
  };
  const openLooks = async (main, s) => {
    if (s.design) {
      document.getElementById("btnQuickDesign").click();
      await until(() => document.querySelector("#designModalBody .bv-wp-tile"));
    }
    if (s.palette) {
      document.getElementById("btnCommandPalette").click();
      await until(() => document.getElementById("cmdPaletteInput"));
      const input = document.getElementById("cmdPaletteInput");
      input.value = s.palette;
      input.dispatchEvent(new Event("input", { bubbles: true }));
      await until(() => document.querySelector("#cmdPaletteResults .bv-cmd-item")?.textContent.includes(s.palette));
    }
    if (s.search) {
      document.getElementById("globalSearchInput").value = "Rechnung";
      document.getElementById("btnSearchFilters").click();
      await until(() => document.querySelector("#bvGenericOverlay #ssQuery"));
    }
    if (s.phishing || s.pdf) {
      const tools = await import(new URL("/assets/mailPowerTools.js", location.href).href);
      if (s.phishing) tools.openPhishingDialog(s.phishing);
      if (s.pdf) {
        const menu = document.getElementById("contextMenu");
        menu.innerHTML = tools.pdfMenuHtml();
        main.openContextMenu();
        const anchor = document.querySelector("#readerPane .bv-reader-toolbar")?.getBoundingClientRect();
        menu.style.left = `${Math.max(8, Math.min((anchor?.right ?? 900) - 300, innerWidth - 240))}px`;
        menu.style.top = `${(anchor?.bottom ?? 120) + 4}px`;
      }
    }
  };
  const VAULT_PASSWORD = "Bildschirm-Tresor-2026!";

  // Locking comes from the core: its event draws the lock screen over the inert app.
  const lockVault = async (main) => {
    if (!main.state.encryption.enabled) await host.invoke("enable_local_encryption", { password: VAULT_PASSWORD });
    await host.invoke("lock_local_encryption");
    for (let i = 0; i < 200 && document.getElementById("lockOverlay").classList.contains("hidden"); i++) await pause(50);
  };
  // The form's unlock reloads the workspace and toasts; the toast is let go before the picture.
  const unlockVault = async () => {
    document.getElementById("unlockPasswordInput").value = VAULT_PASSWORD;
    document.getElementById("unlockForm").requestSubmit();
    const toast = document.getElementById("toast");
    for (let i = 0; i < 200 && toast.textContent !== "Tresor entsperrt."; i++) await pause(50);
    for (let i = 0; i < 200 && !toast.classList.contains("hidden"); i++) await pause(50);
  };

  // The account, added once through the core and synced; the window then reloads it.
  let account = null;
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const showAccount = async (main) => {
    if (!account) {
      const imap = window.__bvScreenshotImap;
      account = await host.invoke("add_account", {
        input: { kind: "imap_smtp", displayName: "Alice", email: imap.email, password: imap.password, imapHost: "127.0.0.1", imapPort: imap.port, imapTls: "tls", smtpHost: "127.0.0.1", smtpPort: 1, smtpTls: "tls" },
      });
      for (let i = 0; i < 200; i++) {
        const folders = await host.invoke("list_folders", { accountId: account.id });
        if (folders.some((f) => f.specialUse === "inbox" && f.totalCount === 8)) break;
        await pause(100);
      }
    }
    await main.reloadMailWorkspace();
  };

  // The groupware views with a few records of the account, saved through the core once;
  // a view counts as drawn when its section holds more than its empty frame.
  let seeded = false;
  const seedGroupware = async () => {
    if (seeded) return;
    seeded = true;
    const api = runtime.DesktopApi;
    const now = new Date().toISOString();
    const base = { id: "", accountId: account.id, remoteHref: null };
    await api.saveNote({ ...base, title: "Projektplan", body: "# Ziele\n\n- [x] Entwurf\n- [ ] Abstimmung mit **Jörg**", category: "Arbeit", updatedAtUtc: now });
    await api.saveNote({ ...base, title: "Einkauf", body: "Äpfel, Öl, Brötchen", category: "Privat", updatedAtUtc: now });
    for (const [displayName, email, organization] of [["Ärzte Müller", "mueller@example.org", "Praxis Müller"], ["Beate Quist", "beate@example.org", "Quist & Partner"], ["Zoë Yilmaz", "zoe@example.org", ""]]) {
      await api.saveContact({ ...base, displayName, email, phone: "+49 30 1", organization, department: "", role: "", notes: "" });
    }
    for (const [title, priority, dueDate] of [["Bericht abgeben", "high", "2020-01-02"], ["Angebot prüfen", "normal", null]]) {
      await api.saveTask({ ...base, title, notes: "", dueDate, priority, completed: false, createdAtUtc: now });
    }
    // This week's events, Monday first, at local times.
    const monday = new Date();
    monday.setHours(0, 0, 0, 0);
    monday.setDate(monday.getDate() - ((monday.getDay() + 6) % 7));
    const at = (day, hour, minute = 0) => new Date(monday.getFullYear(), monday.getMonth(), monday.getDate() + day, hour, minute).toISOString();
    const date = (day) => at(day, 12).slice(0, 10);
    const event = { ...base, description: "", location: "", allDay: false, color: "#2563B0", calendarSlug: "default", rrule: null, attendeesJson: null, reminderMinutes: null, showAs: "busy" };
    await api.saveEvent({ ...event, title: "Team-Standup", startUtc: at(0, 9), endUtc: at(0, 9, 30), rrule: "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR" });
    await api.saveEvent({ ...event, title: "Kundentermin Müller", location: "Raum Rhein", color: "#059669", startUtc: at(1, 11), endUtc: at(1, 12, 30) });
    await api.saveEvent({ ...event, title: "Betriebsausflug", color: "#D97706", allDay: true, startUtc: `${date(2)}T00:00:00Z`, endUtc: `${date(2)}T23:59:59Z` });
    await api.saveEvent({ ...event, title: "Quartals-Review", location: "Konferenzraum 3", color: "#7C3AED", startUtc: at(3, 14), endUtc: at(3, 15, 30), reminderMinutes: 15 });
    await api.saveEvent({ ...event, title: "Zahnarzt", color: "#DC2626", startUtc: at(4, 16), endUtc: at(4, 17) });
  };
  const openTab = async (tab) => {
    await seedGroupware();
    document.querySelector(`#appRail [data-tab="${tab}"]`).click();
    const section = document.getElementById("tab" + tab[0].toUpperCase() + tab.slice(1));
    for (let i = 0; i < 200 && !(section.querySelectorAll("*").length > 20 && section.textContent.trim()); i++) await pause(50);
    await pause(300);
  };

  // The newest message opens in the reading pane; its body is drawn into a shadow root.
  const openFirstMessage = async (main) => {
    const first = document.querySelector("#messageList [data-msg-id]");
    if (!first) return;
    await main.openMessage(first.dataset.msgId, false);
    for (let i = 0; i < 200 && !document.getElementById("emailBodyHost")?.shadowRoot?.textContent.trim(); i++) await pause(50);
  };

  const css = (selector, prop) => {
    const el = document.querySelector(selector);
    return el ? getComputedStyle(el).getPropertyValue(prop) : null;
  };
  const shown = (el) => getComputedStyle(el).display !== "none" && el.getClientRects().length > 0;
  const styles = () => ({
    theme: document.documentElement.getAttribute("data-theme"),
    background: document.documentElement.getAttribute("data-bv-bg"),
    body: css("body", "background-color"),
    rail: css("#appRail", "background-color"),
    topbar: css(".bv-topbar", "background-color"),
    sidebar: css("#mailSidebarPane", "background-color"),
    list: css("#mailListPane", "background-color"),
    reader: css("#readerPane", "background-color"),
    text: css("body", "color"),
    locked: !document.getElementById("lockOverlay").classList.contains("hidden") && document.getElementById("app").inert,
    lockHeading: document.getElementById("lockHeading").textContent,
    pill: document.getElementById("syncStatusText").textContent,
    lockButton: !document.getElementById("btnLockVault").classList.contains("hidden"),
    rows: css("#tabMail", "grid-template-rows").split(" ").length,
    listRows: document.querySelectorAll("#messageList [data-msg-id]").length,
    readerSubject: document.querySelector("#readerPane .bv-reader-subject")?.textContent ?? "",
    readerBody: document.getElementById("emailBodyHost")?.shadowRoot?.textContent.trim().length ?? 0,
    treeFolders: document.querySelectorAll("#folderTree [data-folder-id]").length,
    view: Object.fromEntries(["tabNotes", "tabContacts", "tabTasks", "tabCalendar"].map((id) => [id, document.getElementById(id).textContent.replace(/\s+/g, " ").trim().slice(0, 1200)])),
    table: !!document.getElementById("mailTableView"),
    wordmarks: Array.from(document.querySelectorAll(".bv-wordmark")).filter(shown).map((img) => img.getAttribute("src")),
    overlays: ["lockOverlay", "accountModal", "updateModal", "designModal", "pstMigrationModal", "commandPaletteOverlay", "filePreviewOverlay", "contextMenu", "undoSendBar", "toast", "bvGenericOverlay"]
      .filter((id) => document.getElementById(id) && shown(document.getElementById(id))),
    wallpaper: document.documentElement.style.getPropertyValue("--bv-bg").slice(0, 40),
    ink: document.documentElement.getAttribute("data-bv-bg-ink"),
    listText: css("#messageList .bv-msg-subject", "color"),
    paletteRows: document.querySelectorAll("#cmdPaletteResults .bv-cmd-item").length,
    paletteMail: [...document.querySelectorAll("#cmdPaletteResults .bv-cmd-group")].some((g) => g.textContent.startsWith("E-Mails")),
    tiles: document.querySelectorAll("#designModalBody .bv-wp-tile").length,
    verdict: document.querySelector("#bvGenericOverlay .bv-ph-verdict")?.textContent ?? "",
    pdfKinds: document.querySelectorAll("#contextMenu [data-pdf-kind]").length,
    // Controls that show but carry none of the sheet's classes would be drawn by the browser's defaults.
    unstyled: Array.from(document.querySelectorAll("#app button, #app input, #app select, #app aside, #app section, #app header"))
      .filter((el) => shown(el) && !Array.from(el.classList).some((c) => c.startsWith("bv-")))
      .map((el) => el.id || el.outerHTML.slice(0, 60)),
  });

  // With no account yet, start-up opens the account wizard by itself; the first looks are
  // taken once it has been cancelled.
  const cancelStartWizard = async () => {
    const modal = document.getElementById("accountModal");
    for (let i = 0; i < 200 && modal.classList.contains("hidden"); i++) await pause(50);
    const opened = !modal.classList.contains("hidden") && !!document.getElementById("wizAccountForm");
    document.getElementById("btnWizCancel")?.click();
    return opened;
  };
  let startWizard = null;

  const media = matchMedia("(prefers-color-scheme: dark)");
  let stage = 0;
  const show = async () => {
    const s = stages[stage];
    if (s.wallpaper) runtime.setCustomWallpaperCache(wallpaper());
    // Through the main window, which lays its grid out with the theme.
    const main = await import(new URL("/assets/main.js", location.href).href);
    if (startWizard === null) startWizard = await cancelStartWizard();
    if (s.vault === "unlock") await unlockVault();
    main.state.settings = { ...main.state.settings, theme: "system", accent: s.accent, uiPrefsJson: JSON.stringify(s.prefs) };
    await main.applySettings();
    if (s.account) await showAccount(main);
    if (s.open) await openFirstMessage(main);
    if (s.tab) await openTab(s.tab);
    if (s.calMode) {
      document.querySelector(`[data-cal-mode="${s.calMode}"]`)?.click();
      for (let i = 0; i < 200 && !document.querySelector(`.bv-cal-stage[data-cal-view="${s.calMode}"]`); i++) await pause(50);
    }
    if (s.vault === "lock") await lockVault(main);
    await closeOverlays(main);
    await openLooks(main, s);
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    await report({ stage: s.name, dark: media.matches, startWizard, styles: styles() });
  };
  media.addEventListener("change", () => {
    stage += 1;
    if (stage < stages.length) show();
    else host.invoke("shell:window_close");
  });
  await show();
})();
