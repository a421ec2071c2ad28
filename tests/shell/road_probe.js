// Injected into every window of the real program by the screenshot test's road: a new
// user connects the test's IMAP account in the wizard that opens by itself, waits for
// the inbox, opens the message in a reader window, answers it with "Antworten", pastes a
// picture into the reply (its resizer shown, then taken out again) and sends the reply
// from the compose window. It acts only through the pages' DOM; its findings
// go out through the system opener, which the test records. The main and the reader
// window each wait for the desktop's colour scheme to flip (the test's signal that it
// has taken the screenshot) before their next step.
(() => {
  const road = window.__bvRoad;
  const host = window.__bvHost;
  if (!road || !host) return;
  const report = (finding) =>
    host.invoke("shell:open_url", { url: "https://probe.invalid/#" + encodeURIComponent(JSON.stringify(finding)) });
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const $ = (id) => document.getElementById(id);
  // Polls `check` until it answers something truthy; a stalled step is reported, not hung on.
  const until = async (what, check, seconds = 40) => {
    for (let i = 0; i < seconds * 20; i++) {
      const value = check();
      if (value) return value;
      await pause(50);
    }
    throw new Error(`timed out waiting for ${what}`);
  };
  const nextFlip = () =>
    new Promise((resolve) => matchMedia("(prefers-color-scheme: dark)").addEventListener("change", resolve, { once: true }));
  const painted = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  const shown = (el) => !!el && !el.classList.contains("hidden") && el.getClientRects().length > 0;
  // Typing as a user does: focus, the value, and the events a page listens to.
  const type = (el, value) => {
    el.focus();
    el.value = value;
    el.dispatchEvent(new Event("input", { bubbles: true }));
    el.dispatchEvent(new Event("change", { bubbles: true }));
  };
  const run = (steps) =>
    steps().catch((error) => report({ stage: "error", page: location.pathname, error: String(error?.stack || error) }));

  const mainWindow = async () => {
    const modal = await until("the account wizard", () => shown($("accountModal")) && $("wizAccountForm") && $("accountModal"));
    const kind = $("wizKind");
    const imapOption = Array.from(kind.options).find((o) => o.textContent.startsWith("Klassisch IMAP / SMTP"));
    if (!imapOption) throw new Error("no kind option \"Klassisch IMAP / SMTP\"");
    kind.value = imapOption.value;
    kind.dispatchEvent(new Event("change", { bubbles: true }));
    type($("wizEmail"), road.email);
    type($("wizName"), road.name);
    type($("wizPass"), road.password);
    type($("wizImapHost"), "127.0.0.1");
    type($("wizImapPort"), String(road.imapPort));
    type($("wizSmtpHost"), "127.0.0.1");
    type($("wizSmtpPort"), String(road.smtpPort));
    await painted();
    const flip = nextFlip();
    await report({ stage: "road-wizard", kind: kind.value, imapBoxShown: shown($("wizImapBox")), modalShown: shown(modal) });
    await flip;

    const connect = Array.from($("wizAccountForm").querySelectorAll("button")).find((b) => b.textContent.trim() === "Prüfen & Verbinden");
    if (!connect) throw new Error("no button \"Prüfen & Verbinden\"");
    connect.click();
    // No further click: the first synchronisation's end brings the message into the list.
    const placedRow = () => Array.from(document.querySelectorAll("#messageList [data-msg-id]")).find((r) => r.textContent.includes(road.subject));
    await until("the placed message in the inbox", placedRow);
    await until("the wizard to close", () => !shown($("accountModal")));
    // The row can show in the combined inbox a moment before the start selection settles
    // on the account's inbox, which then draws it again.
    const chosenFolder = () => document.querySelector("#folderTree .active")?.textContent.trim() ?? "";
    await until("the inbox chosen with the placed message", () => chosenFolder().startsWith("Posteingang") && placedRow());
    await painted();
    const inboxFlip = nextFlip();
    await report({
      stage: "road-inbox",
      rows: document.querySelectorAll("#messageList [data-msg-id]").length,
      selectedFolder: chosenFolder(),
    });
    await inboxFlip;
    // Found again: a reload in the meantime draws the list anew, and a row taken before
    // would no longer be in the page.
    const row = await until("the placed message in the inbox", placedRow);
    row.dispatchEvent(new MouseEvent("dblclick", { bubbles: true, cancelable: true, view: window }));
  };

  const readerWindow = async () => {
    const body = await until("the message body", () => {
      const text = $("readerEmailBodyHost")?.shadowRoot?.textContent ?? "";
      return text.includes(road.bodyText) && text;
    });
    await painted();
    const flip = nextFlip();
    await report({
      stage: "road-reader",
      subject: document.querySelector(".bv-reader-standalone h1, .bv-reader-standalone h2")?.textContent.trim() ?? "",
      title: document.title,
      bodyLength: body.trim().length,
    });
    await flip;
    const reply = Array.from(document.querySelectorAll(".bv-reader-toolbar button")).find((b) => b.textContent.trim() === "Antworten");
    if (!reply) throw new Error("no button \"Antworten\" in the reader window");
    reply.click();
  };

  const composeWindow = async () => {
    await until("the reply's fields", () => $("inpTo")?.value && $("inpSubject")?.value && $("editor"));
    const editor = $("editor");
    editor.focus();
    const caret = document.getSelection();
    caret.selectAllChildren(editor);
    caret.collapseToStart();
    document.execCommand("insertText", false, road.replyText);
    editor.dispatchEvent(new Event("input", { bubbles: true }));
    // A picture pasted into the reply shows the resizer's frame and toolbar; after the
    // screenshot Backspace takes it out again, so the reply goes as typed.
    const canvas = document.createElement("canvas");
    canvas.width = 960;
    canvas.height = 420;
    const g = canvas.getContext("2d");
    const fill = g.createLinearGradient(0, 0, 960, 420);
    fill.addColorStop(0, "#0EA5E9");
    fill.addColorStop(1, "#7C3AED");
    g.fillStyle = fill;
    g.fillRect(0, 0, 960, 420);
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, "image/png"));
    const data = new DataTransfer();
    data.items.add(new File([blob], "skizze.png", { type: "image/png" }));
    editor.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    const toolbar = await until("the picture's toolbar", () => document.querySelector(".bv-imgr-toolbar[role=toolbar]")?.style.display === "flex" && document.querySelector(".bv-imgr-toolbar"));
    toolbar.querySelector('[data-imgr-preset="0.5"]').click();
    await painted();
    const flip = nextFlip();
    await report({ stage: "road-compose-picture", pictures: editor.querySelectorAll("img").length, presets: toolbar.querySelectorAll("[data-imgr-preset]").length, width: editor.querySelector("img").getAttribute("width") });
    await flip;
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Backspace", bubbles: true, cancelable: true }));
    await until("the picture removed", () => !editor.querySelector("img"), 5);
    const send = Array.from(document.querySelectorAll("button")).find((b) => b.textContent.trim() === "Senden");
    if (!send) throw new Error("no button \"Senden\" in the compose window");
    send.click();
    await until("the undo countdown", () => shown($("composeUndoBar")), 5);
    await painted();
    await report({ stage: "road-compose", to: $("inpTo").value, subject: $("inpSubject").value, countdown: $("composeUndoText").textContent });
  };

  if (location.pathname === "/index.html") run(mainWindow);
  else if (location.pathname === "/reader.html") run(readerWindow);
  else if (location.pathname === "/compose.html") run(composeWindow);
})();
