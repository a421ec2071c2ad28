// The interface languages: the embedded catalogues, detection from the browser, the
// lookup with its fallbacks, and the main page relabelled from the saved settings.
import assert from "node:assert/strict";
import { test } from "node:test";

import { loadRuntime, openWindow, subscribed, useHostAndBrowser } from "./support/host.mjs";

const env = useHostAndBrowser();

const CODES = "de en fr es it nl pt pl cs da sv no fi hu ro bg hr sr sq el tr ru ar he hi th id ja ko zh zh-tw".split(" ");

const family = (name, keys) => keys.split(/,\s*/).map((k) => `${name}.${k}`);
// The keys the program reads, by family.
const COMMON_KEYS = family("common", "calendar, close, delete, deletePermanently, files, flag, mail, markAsRead, markAsUnread, settings, snooze, undo");
const MAIL_KEYS = family("mail", "archive, archiveBtn, assignLabels, attachFiles, composeBtn, drafts, inbox, junk, replyAll, sent, trash");
const DESKTOP_KEYS = family(
  "desktop",
  "accountConnectTitle, addAccount, aiShort, allInboxes, archived, assignLabelsHeading, attach, blockSender, calendarInvite, " +
    "calendarInviteHint, chatShort, commands, contactSaved, contacts, dark, deletedPermanently, designModalTitle, detectedLinkTargets, " +
    "discardDomain, discardDomainConfirm, discardDomainMenu, editDraft, exportedEml, feedback, filterAll, filterAttachments, " +
    "filterFlagged, filterUnread, firstContactDesc, firstContactTitle, focused, forward, from, fullEditor, kbdCtrl, light, loadOnce, " +
    "lockHeading, lockNow, lockSubtitle, markedUnread, masterPassword, masterPasswordPh, moveToFolder, movedToTrash, " +
    "newsletterDetected, noFolderFound, noPhishingFindings, notSpamInbox, notes, offline, online, originalHeaders, other, " +
    "pdfConversation, pdfCourt, pdfMessage, phishingCheckTitle, planning, popoutWindow, preview, print, pstModalTitle, quickReplyPh, " +
    "quickReplyTo, remoteImagesBlocked, reply, replyAllShort, reportSpam, riskLevel, rsvpAccept, rsvpDecline, rsvpTentative, save, " +
    "saveAsContact, saveDraft, saveToFiles, searchFolders, searchPlaceholder, selectMessage, selectedCount, send, sendNow, " +
    "snoozeLaterToday, snoozeNextWeek, snoozeTomorrow, snoozeUntil, snoozeWeekend, sortFlagged, sortFromAsc, sortNewest, sortOldest, " +
    "sortSize, sortSourceAsc, sortSourceDesc, sortSubjectAsc, spamProtectionHeading, subject, tasks, teamChat, teamInbox, to, " +
    "trustSenderImages, undone, unlockVault, unsnooze, unsubscribe, upToDate, updateAvailable, updateModalTitle, verdictClean, " +
    "verdictPhishing, verdictSuspicious",
);
const ALL_KEYS = [...COMMON_KEYS, ...MAIL_KEYS, ...DESKTOP_KEYS].sort();
const TRANSLATED_KEYS = [...COMMON_KEYS, ...DESKTOP_KEYS].sort();
const placeholders = (text) => [...new Set(text.match(/\{\w+\}/g) ?? [])].sort();

test("the 31 embedded catalogues: keys, placeholders and _meta", async () => {
  assert.equal(ALL_KEYS.length, 136);
  const catalogs = {};
  for (const code of CODES) {
    const response = await fetch(new URL(`/i18n/${code}.json`, env.host.url));
    assert.equal(response.headers.get("content-type"), "application/json", code);
    catalogs[code] = await response.json();
  }
  const en = catalogs.en;
  for (const code of CODES) {
    const { _meta: meta, ...texts } = catalogs[code];
    const bilingual = code === "de" || code === "en";
    assert.deepEqual(Object.keys(texts).sort(), bilingual ? ALL_KEYS : TRANSLATED_KEYS, code);
    for (const [key, text] of Object.entries(texts)) {
      assert.ok(typeof text === "string" && text.trim() !== "", `${code} ${key}`);
      assert.deepEqual(placeholders(text), placeholders(en[key]), `${code} ${key}`);
    }
    if (bilingual) {
      assert.equal(meta, undefined, code);
      continue;
    }
    assert.deepEqual(Object.keys(meta).sort(), ["coverage", "dir", "lang", "name", "source", "status"], code);
    assert.equal(meta.lang, code);
    assert.equal(meta.dir, code === "ar" || code === "he" ? "rtl" : "ltr", code);
    assert.equal(meta.status, "maschinell übersetzt, Review ausstehend");
    assert.equal(meta.source, "en");
  }
  // The texts the pages quote beside their keys.
  assert.equal(catalogs.de["desktop.lockHeading"], "Lokaler Tresor gesperrt");
  assert.equal(en["desktop.lockHeading"], "Local Vault Locked");
  assert.equal(catalogs.de["desktop.remoteImagesBlocked"], "{count} externe(s) Bild(er) / Tracking-Pixel wurden zum Datenschutz blockiert.");
  assert.equal(en["desktop.kbdCtrl"], "Ctrl+K");
  assert.equal(catalogs.de["mail.inbox"], "Posteingang");
});

test("detection: browser language, Norwegian and Chinese variants, the stored choice", async () => {
  for (const [locale, expected] of [
    ["zh-HK", "zh-tw"],
    ["zh-TW", "zh-tw"],
    ["zh-CN", "zh"],
    ["pt-BR", "pt"],
    ["en-GB", "en"],
    ["eo", "de"],
    ["nb-NO", "no"],
    ["nn", "no"],
    ["fr-FR", "fr"],
  ]) {
    // A window without an application script, so that nothing stores a language first.
    const page = await openWindow(env.browser, env.host, "compose-d1", { page: "compose.html", locale, app: false });
    await loadRuntime(page);
    assert.equal(await page.evaluate(() => window.runtime.detectLanguage()), expected, locale);
    if (locale === "fr-FR") {
      const stored = await page.evaluate(async () => {
        const { detectLanguage, setLanguage } = window.runtime;
        localStorage.setItem("bv_desktop_lang", "xx");
        const ignored = detectLanguage();
        localStorage.setItem("bv_desktop_lang", "it");
        const kept = detectLanguage();
        await setLanguage("xx");
        return { ignored, kept, unknownBecomes: localStorage.getItem("bv_desktop_lang") };
      });
      assert.deepEqual(stored, { ignored: "fr", kept: "it", unknownBecomes: "de" });
    }
    await page.context().close();
  }
});

test("lookup: English behind other languages, never behind German; direction; placeholders", async () => {
  // Catalogues shaped for the fallbacks: German lacks a key, French has an empty text,
  // nested objects and values that are not text.
  const routes = [
    ["**/i18n/de.json", (route) => route.fulfill({ json: { mail: { drafts: "Entwürfe" } } })],
    [
      "**/i18n/fr.json",
      (route) =>
        route.fulfill({
          json: { _meta: { lang: "fr" }, common: { delete: "", close: "Fermer", count: 3, list: ["a"] }, "desktop.send": "Envoyer", "desktop.x": true },
        }),
    ],
  ];
  const page = await openWindow(env.browser, env.host, "compose-l1", { page: "compose.html", routes, app: false });
  await loadRuntime(page);
  const seen = await page.evaluate(async () => {
    const r = window.runtime;
    const out = {};
    await r.setLanguage("fr");
    out.fr = {
      close: r.translateKey("common.close", "Schließen"),
      emptyFallsToEnglish: r.translateKey("common.delete", "Löschen"),
      mailFromEnglish: r.translateKey("mail.inbox", r.pickText("Posteingang", "Inbox!")),
      unknown: r.translateKey("desktop.nothing", r.pickText("Nichts", "Nothing")),
      count: r.translateKey("desktop.selectedCount", "{count} ausgewählt", { count: 0 }),
      catalog: Object.keys(await r.loadCatalog("fr")).sort(),
      german: r.isGermanUi(),
      locale: r.getLocaleTag(),
    };
    await r.setLanguage("de");
    out.de = {
      missingStaysGerman: r.translateKey("mail.inbox", r.pickText("Posteingang", "Inbox")),
      present: r.translateKey("mail.drafts", "x"),
      german: r.isGermanUi(),
      pick: r.pickText("Hallo {name}", "Hello {name}", { name: "Ann" }),
    };
    const dirs = [];
    for (const code of ["ar", "en", "he", "fr"]) {
      await r.setLanguage(code);
      dirs.push(`${document.documentElement.lang}:${document.documentElement.dir}`);
    }
    out.dirs = dirs;
    out.rtl = [...r.rtlLanguages];
    out.tags = [];
    for (const code of ["no", "zh-tw", "ar"]) {
      await r.setLanguage(code);
      out.tags.push(r.getLocaleTag());
    }
    out.interpolate = [
      r.interpolate("{n} of {n}, {m}", { n: 0 }),
      r.interpolate("{n} left", undefined),
      r.interpolate("{a}{b}", { a: "{b}", b: "x" }),
    ];
    out.languages = r.supportedLanguages.map((l) => l.code).join(" ");
    return out;
  });
  assert.deepEqual(seen.fr, {
    close: "Fermer",
    emptyFallsToEnglish: "Delete",
    mailFromEnglish: "Inbox",
    unknown: "Nothing",
    count: "0 selected",
    catalog: ["_meta.lang", "common.close", "common.delete", "desktop.send"],
    german: false,
    locale: "fr-FR",
  });
  assert.deepEqual(seen.de, { missingStaysGerman: "Posteingang", present: "Entwürfe", german: true, pick: "Hallo Ann" });
  assert.deepEqual(seen.dirs, ["ar:rtl", "en:ltr", "he:rtl", "fr:ltr"]);
  assert.deepEqual(seen.rtl, ["ar", "he"]);
  assert.deepEqual(seen.tags, ["nb-NO", "zh-TW", "ar-SA"]);
  assert.deepEqual(seen.interpolate, ["0 of 0, {m}", "{n} left", "xx"]);
  assert.equal(seen.languages, CODES.join(" "));
  await page.context().close();
});

test("a catalogue that cannot be read answers empty and is fetched again next time", async () => {
  const page = await openWindow(env.browser, env.host, "main");
  const requests = [];
  page.on("request", (request) => {
    if (request.url().includes("/i18n/xx.json")) requests.push(request.url());
  });
  await loadRuntime(page);
  const sizes = await page.evaluate(async () => {
    const { loadCatalog } = window.runtime;
    const first = await loadCatalog("xx");
    const second = await loadCatalog("xx");
    const en = await loadCatalog("en");
    return [Object.keys(first).length, Object.keys(second).length, en === (await loadCatalog("en")), Object.keys(en).length];
  });
  assert.deepEqual(sizes, [0, 0, true, 136]);
  assert.equal(requests.length, 2);
  await page.context().close();
});

test("with language en saved through the core, the main page is relabelled", async () => {
  await env.host.clearCalls();
  const page = await openWindow(env.browser, env.host, "main");
  await subscribed(env.host, "settings:updated");
  await loadRuntime(page);
  // The main window applies the saved language when the core reports the settings.
  const save = (language) =>
    page.evaluate(async (code) => {
      const { DesktopApi } = window.runtime;
      const settings = await DesktopApi.getSettings();
      await DesktopApi.saveSettings({ ...settings, language: code });
      return (await DesktopApi.getSettings()).language;
    }, language);
  const relabelled = (heading) => page.waitForFunction((text) => document.getElementById("lockHeading").textContent === text, heading);
  await page.evaluate(() => {
    document.getElementById("syncStatusText").textContent = "Aktuell";
  });
  assert.equal(await save("en"), "en");
  await relabelled("Local Vault Locked");
  const shell = await page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      lang: document.documentElement.lang,
      rail: Array.from(document.querySelectorAll("#appRail [data-tab]"), (b) => [b.dataset.tab, b.querySelector(".bv-rail-lbl").textContent, b.title]),
      sort: Array.from($("mailSortSelect").options, (o) => o.textContent),
      lock: [$("lockHeading").textContent, $("lockSubtitle").textContent, $("unlockPasswordLabel").textContent, $("unlockPasswordInput").placeholder],
      bulkTrash: $("bulkTrash").title,
      chips: Array.from(document.querySelectorAll("#filterPills .bv-chip"), (c) => c.textContent),
      compose: $("btnComposeSidebar").querySelector(".bv-btn-lbl").textContent,
      palette: [$("commandPaletteLabel").textContent, $("commandPaletteKey").textContent],
      status: $("syncStatusText").textContent,
      theme: $("railThemeLabel").textContent,
      dialogs: [$("accountModalTitle").textContent, $("updateModalTitle").textContent, $("designModalTitle").textContent, $("pstMigrationTitle").textContent],
    };
  });
  assert.equal(shell.lang, "en");
  assert.deepEqual(shell.rail, [
    ["mail", "Mail", "Mail (1)"],
    ["chat", "Team Chat", "Team Chat & Video Meetings (2)"],
    ["teaminbox", "Team Inbox", "Team Inbox · Shared Mailboxes (3)"],
    ["calendar", "Calendar", "Calendar (4)"],
    ["contacts", "Contacts", "Contacts (5)"],
    ["tasks", "Tasks", "Tasks (6)"],
    ["notes", "Notes", "Notes (7)"],
    ["files", "Files", "Files & Secure Share (8)"],
    ["workspace", "Scheduling", "Meeting Polls, Bookings & Forms (9)"],
    ["settings", "Settings", "Settings, Accounts & Encryption"],
  ]);
  assert.deepEqual(shell.sort, ["Newest", "Oldest", "Inbox A-Z", "Inbox Z-A", "Sender A-Z", "Subject A-Z", "Size", "Flagged first"]);
  assert.deepEqual(shell.lock, ["Local Vault Locked", "Enter your master password to decrypt your local data.", "Master password", "Enter master password ..."]);
  assert.equal(shell.bulkTrash, "Delete");
  assert.deepEqual(shell.chips, ["All", "Unread", "Flagged", "Attachments", "ZUGFeRD"]);
  assert.equal(shell.compose, "New email");
  assert.deepEqual(shell.palette, ["Commands", "Ctrl+K"]);
  assert.equal(shell.status, "Up to date");
  assert.equal(shell.theme, "Dark");
  assert.deepEqual(shell.dialogs, ["Connect account", "Software Update for brivant Desktop", "Design, Colors & Wallpapers", "Import from Outlook Archive (.pst) to brivant"]);

  // A live status is left alone; French shows English for the mail keys it lacks.
  await page.evaluate(() => {
    document.getElementById("syncStatusText").textContent = "Synchronisiere ...";
    document.getElementById("syncDot").className = "bv-dot bv-dot-busy";
  });
  assert.equal(await save("fr"), "fr");
  await relabelled("Coffre local verrouillé");
  const fr = await page.evaluate(() => ({
    status: document.getElementById("syncStatusText").textContent,
    compose: document.querySelector("#btnNewMailWindow .bv-btn-lbl").textContent,
    // Without an account the pane welcomes; its text has no catalogue key.
    welcome: document.querySelector("#readerPane .bv-welcome h3")?.textContent,
  }));
  assert.deepEqual(fr, { status: "Synchronisiere ...", compose: "New email", welcome: "Welcome to brivant Desktop" });
  await page.context().close();
});
