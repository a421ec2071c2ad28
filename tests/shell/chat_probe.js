// Injected into the real main window by the screenshot test's chat run. It connects the
// stand-in collaboration server's account through the core, then shows one look per
// stage (the chat with an open thread, the emoji picker, the team inbox) and reports the
// page's computed styles and what the views drew through the system opener; each flip of
// the desktop's colour scheme moves it to the next stage, and after the last it closes
// the window.
(async () => {
  if (location.pathname !== "/index.html") return;
  const host = window.__bvHost;
  const report = (finding) =>
    host.invoke("shell:open_url", { url: "https://probe.invalid/#" + encodeURIComponent(JSON.stringify(finding)) });
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const until = async (check) => {
    for (let i = 0; i < 300 && !check(); i++) await pause(50);
    return check();
  };
  const stages = ["light-chat", "dark-chat", "light-emoji", "dark-emoji", "light-teaminbox", "dark-teaminbox"];
  const css = (selector, prop) => {
    const el = document.querySelector(selector);
    return el ? getComputedStyle(el).getPropertyValue(prop) : null;
  };
  const count = (selector) => document.querySelectorAll(selector).length;
  const inbox = () => main.state.tab === "teaminbox";
  const styles = () => ({
    theme: document.documentElement.getAttribute("data-theme"),
    sidebar: css(inbox() ? "#tabTeamInbox .bv-suite-sidebar" : "#tabChat .bv-chat-sidebar", "background-color"),
    main: css(inbox() ? "#tabTeamInbox .bv-suite-list-pane" : "#tabChat .bv-chat-main", "background-color"),
    dialog: css("#bvGenericOverlay .bv-modal", "background-color"),
    text: css("body", "color"),
    messages: count("#chatFeed .bv-chat-msg"),
    compact: count("#chatFeed .bv-chat-compact"),
    quotes: count("#chatFeed .bv-chat-quote"),
    polls: count("#chatFeed .bv-poll-card"),
    meetings: count("#chatFeed .bv-meeting-card"),
    reactions: count("#chatFeed .bv-react-chip"),
    threadReplies: count(".bv-chat-thread-replies .bv-chat-msg"),
    emoji: count("#bvGenericOverlay .bv-emoji-cell"),
    conversations: count(".bv-ti-conv"),
    notes: count(".bv-ti-note-card"),
  });

  let main;
  try {
    main = await import(new URL("/assets/main.js", location.href).href);
    const modal = document.getElementById("accountModal");
    await until(() => !modal.classList.contains("hidden"));
    document.getElementById("btnWizCancel")?.click();
    const server = window.__bvChat;
    await host.invoke("add_account", { input: { kind: "brivant", displayName: "Anna", email: server.email, password: server.password, serverUrl: server.url } });
    await main.reloadMailWorkspace();
  } catch (error) {
    await report({ stage: "error", error: String(error) });
    return;
  }

  const show = async (name) => {
    main.state.settings = { ...main.state.settings, theme: "system" };
    await main.applySettings();
    if (name === "light-chat") {
      main.switchTab("chat");
      await until(() => document.querySelector('[data-chat-ch="ch-produkt"]'));
      document.querySelector('[data-chat-ch="ch-produkt"]').click();
      await until(() => count("#chatFeed .bv-chat-msg") === 5);
      document.querySelector('#chatFeed [data-act="thread"]').click();
      await until(() => count(".bv-chat-thread-replies .bv-chat-msg") === 2);
    }
    if (name === "light-emoji") {
      document.getElementById("btnChatEmoji").click();
      await until(() => count("#bvGenericOverlay .bv-emoji-cell") > 0);
    }
    if (name === "light-teaminbox") {
      document.getElementById("bvGenericOverlay")?.remove();
      main.switchTab("teaminbox");
      await until(() => count(".bv-ti-note-card") === 2);
    }
    // The toasts of the steps are let go before the picture.
    const toast = document.getElementById("toast");
    await until(() => toast.classList.contains("hidden"));
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    await report({ stage: name, dark: matchMedia("(prefers-color-scheme: dark)").matches, styles: styles() });
  };
  let stage = 0;
  matchMedia("(prefers-color-scheme: dark)").addEventListener("change", () => {
    stage += 1;
    if (stage < stages.length) show(stages[stage]);
    else host.invoke("shell:window_close");
  });
  await show(stages[0]);
})();
