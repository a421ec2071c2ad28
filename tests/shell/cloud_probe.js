// Injected into the real main window by the screenshot test's third start: it adds the
// server account on the collaboration server fake through the core, then shows the files
// and planning tabs and the reading pane's attachment row, each look once light and once
// dark. It acts through the pages' DOM and reports each look through the system opener;
// each flip of the desktop's colour scheme (the test's signal that it has taken the
// picture) moves it on; after the last it closes the window.
(async () => {
  if (location.pathname !== "/index.html") return;
  const cloud = window.__bvCloud;
  const host = window.__bvHost;
  if (!cloud || !host) return;
  const report = (finding) => host.invoke("shell:open_url", { url: "https://probe.invalid/#" + encodeURIComponent(JSON.stringify(finding)) });
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const $ = (selector) => document.querySelector(selector);
  const until = async (what, check, seconds = 30) => {
    for (let i = 0; i < seconds * 20; i++) {
      const value = check();
      if (value) return value;
      await pause(50);
    }
    throw new Error(`timed out waiting for ${what}`);
  };
  const dark = () => matchMedia("(prefers-color-scheme: dark)").matches;
  const nextFlip = () => new Promise((resolve) => matchMedia("(prefers-color-scheme: dark)").addEventListener("change", resolve, { once: true }));
  const painted = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  const click = async (selector) => (await until(selector, () => $(selector))).click();
  const toastGone = () => until("the toast to go", () => $("#toast").classList.contains("hidden"), 10);

  // Where the picture is probed: a point inside `selector` and the colour the page computes there.
  const spot = (selector) => {
    const el = $(selector);
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return { selector, x: Math.round(r.left + 6), y: Math.round(r.top + 6), color: getComputedStyle(el).backgroundColor };
  };

  const STAGES = [
    ["drive-list", ".bv-files-sidebar", async () => {
      await click('#appRail [data-tab="files"]');
      await click('#filesRows tr:has([title="Angebot.pdf"]) [data-file-act="link"]');
      const input = await until("the link prompt", () => $("#bvPromptOverlay input"));
      input.value = "Sommer-2026";
      $("#bvPromptOverlay form").requestSubmit();
      await until("the share banner", () => $("#filesShareBanner"));
      await until("the storage bar", () => $("#filesStorageBar"));
    }],
    ["drive-grid", ".bv-files-sidebar", async () => {
      await click('[data-file-layout="grid"]');
      await until("the tiles", () => $(".bv-file-tile"));
    }],
    ["trash", ".bv-files-sidebar", async () => {
      await click('[data-file-layout="list"]');
      await until("the rows", () => $('#filesRows tr:has([title="notizen.txt"])'));
      $('#filesRows tr:has([title="notizen.txt"]) [data-file-act="delete"]').click();
      await until("the reload", () => !$('#filesRows tr:has([title="notizen.txt"])'));
      await click("#btnToggleTrash");
      await until("the trash", () => $('[data-bv-table="desktop-files-trash"]'));
    }],
    ["secure-share", ".bv-share-form", async () => {
      await click('[data-files-sub="secureshare"]');
      await until("the transfers", () => document.querySelectorAll(".bv-share-transfer").length === 2);
    }],
    ["poll", "#mpDetail", async () => {
      await click('#appRail [data-tab="workspace"]');
      await until("the poll table", () => $('[data-bv-table="desktop-polls"] tbody tr'));
    }],
    ["booking", ".bv-ws-body .bv-card", async () => {
      await click('[data-ws-sub="booking"]');
      await until("the bookings", () => $("[data-booking-cancel]"));
    }],
    ["forms", ".bv-ws-body .bv-card", async () => {
      await click('[data-ws-sub="forms"]');
      await until("the forms", () => $("[data-form-csv]"));
    }],
    ["pane-attachment", "#readerPane", async () => {
      await click('#appRail [data-tab="mail"]');
      const row = await until("the server message", () => $("#messageList [data-msg-id]"));
      row.click();
      await until("the Dateien button", () => $("#readerPane [data-cloud-att]"));
    }],
  ];

  try {
    const main = await import(new URL("/assets/main.js", location.href).href);
    await until("the wizard", () => !$("#accountModal").classList.contains("hidden"));
    $("#btnWizCancel")?.click();
    const account = await host.invoke("add_account", { input: { kind: "brivant", displayName: "Anna", email: cloud.email, password: cloud.password, serverUrl: cloud.url } });
    for (let i = 0; i < 200; i++) {
      const folders = await host.invoke("list_folders", { accountId: account.id });
      if (folders.some((f) => f.specialUse === "inbox" && f.totalCount === 1)) break;
      await pause(100);
    }
    await main.reloadMailWorkspace();
    main.state.settings = { ...main.state.settings, theme: "system" };
    await main.applySettings();
    let index = 0;
    for (const [name, probe, show] of STAGES) {
      await show();
      for (const look of ["light", "dark"]) {
        await toastGone();
        await painted();
        const flip = nextFlip();
        await report({ stage: `${++index}-${name}-${look}`, dark: dark(), spot: spot(probe), theme: document.documentElement.getAttribute("data-theme") });
        await flip;
        await pause(100);
      }
    }
    await host.invoke("shell:window_close");
  } catch (error) {
    await report({ stage: "error", error: String(error?.stack || error) });
  }
})();
