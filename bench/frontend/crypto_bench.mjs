// Figures of the crypto views in Debian's chromium against brivant-headless --serve (not
// run by the tests), each the median of 21 rounds beside its floor:
// - drawing the keyring section with 200 keys until laid out, next to the bare
//   crypto_list_keys call;
// - opening a 200 KB HTML message that gpg signed and encrypted to the view's own key,
//   from the click on its row to the drawn body and banner, next to the bare
//   get_message_detail call (an IMAP account on a loopback Dovecot).
// Run: BRIVANT_BUILD_DIR=<build> node bench/frontend/crypto_bench.mjs
import { cryptoPeers } from "../../tests/frontend/support/crypto_peers.mjs";
import { IMAP_USER } from "../../tests/frontend/support/dovecot.mjs";
import { median, startMailBench } from "./mail_bench_setup.mjs";

const ROUNDS = 21;
const KEYS = 200;

function bigHtml(n) {
  const block = (i) =>
    `<table style="width:100%"><tr><td style="padding:8px"><h2>Abschnitt ${i} von Nachricht ${n}</h2><p style="line-height:1.5">Lorem ipsum dolor sit amet, ` +
    `consectetur adipiscing elit, sed do eiusmod tempor incididunt ut labore et dolore magna aliqua. <a href="https://example.org/a/${i}">Weiterlesen</a></p></td></tr></table>`;
  let html = "";
  for (let i = 0; html.length < 200_000; i++) html += block(i);
  return html;
}

const peers = cryptoPeers();
const bench = await startMailBench();
try {
  const { dovecot, setup } = bench;
  const invoke = (command, args) => setup.evaluate(([c, a]) => window.__bvHost.invoke(c, a), [command, args]);
  const own = await invoke("crypto_generate_pgp", { accountId: null, displayName: "Alice", email: IMAP_USER.email });
  for (let i = 1; i < KEYS; i++) await invoke("crypto_generate_pgp", { accountId: null, displayName: `Kontakt ${i}`, email: `kontakt${i}@example.net` });
  peers.gpgKey("News Signer", "news@example.org");
  await invoke("crypto_import_pgp", { accountId: null, armored: peers.gpgPublic("news@example.org"), emailOverride: null });
  await dovecot.imap(async (s) => {
    for (let n = 0; n <= ROUNDS; n++)
      await s.append("INBOX", peers.pgpEncryptedMessage({ from: "news@example.org", to: IMAP_USER.email, subject: `Verschluesselt ${n}`, body: bigHtml(n), recipientKey: own.publicMaterial, sign: true, html: true }), "\\Seen");
  });
  const account = await bench.api("addAccount", dovecot.accountInput());
  await bench.waitForInbox(account.id, ROUNDS + 1);

  const page = await bench.mainWindow();
  await page.waitForSelector("#messageList [data-msg-id]");
  const keyring = await page.evaluate(async (rounds) => {
    const { DesktopApi } = await import("/assets/themeEngine.js");
    const { renderCryptoSettingsSection } = await import("/assets/cryptoSettings.js");
    const section = document.createElement("div");
    document.getElementById("tabSettings").append(section);
    const timed = async (fn) => {
      const start = performance.now();
      await fn();
      return performance.now() - start;
    };
    const out = { floor: [], draw: [], rows: 0 };
    for (let i = 0; i < rounds; i++) {
      out.floor.push(await timed(() => DesktopApi.cryptoListKeys()));
      out.draw.push(
        await timed(async () => {
          await renderCryptoSettingsSection(section);
          void section.getBoundingClientRect().height;
        }),
      );
    }
    out.rows = section.querySelectorAll(".bv-crypto-key-row").length;
    section.remove();
    return out;
  }, ROUNDS);

  await page.evaluate(async () => {
    window.__bvBench = { state: (await import("/assets/main.js")).state };
  });
  const ids = await page.evaluate(() => window.__bvBench.state.messages.map((m) => m.id));
  const open = [];
  for (let i = 1; i <= ROUNDS; i++)
    open.push(
      await page.evaluate(async (messageId) => {
        const started = performance.now();
        document.querySelector(`#messageList [data-msg-id="${CSS.escape(messageId)}"]`).click();
        await new Promise((resolve) => {
          const check = () => {
            const body = document.getElementById("emailBodyHost")?.shadowRoot;
            if (window.__bvBench.state.selectedDetail?.summary?.id === messageId && body?.querySelector("h2") && document.querySelector("#readerPane .bv-crypto-banner-ok")) resolve();
            else requestAnimationFrame(check);
          };
          check();
        });
        return performance.now() - started;
      }, ids[i]),
    );
  const floor = [];
  for (let i = 1; i <= ROUNDS; i++)
    floor.push(
      await page.evaluate(async (id) => {
        const { DesktopApi } = await import("/assets/themeEngine.js");
        const started = performance.now();
        await DesktopApi.getMessageDetail(id);
        return performance.now() - started;
      }, ids[i]),
    );
  const ms = (values) => Number(median(values).toFixed(2));
  console.log(
    JSON.stringify(
      {
        keyringRows: keyring.rows,
        keyringFloorMs: ms(keyring.floor),
        keyringDrawMs: ms(keyring.draw),
        keyringRatio: Number((median(keyring.draw) / median(keyring.floor)).toFixed(2)),
        messageKb: Math.round((await page.evaluate(() => window.__bvBench.state.selectedDetail.htmlBody.length)) / 1024),
        messageFloorMs: ms(floor),
        messageOpenMs: ms(open),
        messageRatio: Number((median(open) / median(floor)).toFixed(2)),
      },
      null,
      2,
    ),
  );
} finally {
  await bench.close();
  peers.close();
}
