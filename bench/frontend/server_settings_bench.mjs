// Figures of the server account's settings pages in Debian's chromium against
// brivant-headless --serve and the collaboration fake (not run by the tests): each
// page's open time, from the call to renderServerSettingsPage until its form is laid
// out, next to the same requests made bare through bv_api_request in the same run
// (floor; for the security page the settings record, the app passwords and the passkeys
// together). Target: ratio at most 1.3 for every page. The security page whose record
// comes from the warm cache is measured too, and must make no record request.
// Run: BRIVANT_BUILD_DIR=<build> node bench/frontend/server_settings_bench.mjs
import { startCollabServer } from "../../tests/frontend/support/collab_server.mjs";
import { launchBrowser, loadRuntime, openWindow, startHost, subscribed } from "../../tests/frontend/support/host.mjs";

const ROUNDS = 31;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// page id → the form that says it is drawn, and the requests it makes.
const PAGES = {
  account: { form: "shAccForm", paths: ["/api/mail/settings/account"] },
  region: { form: "shRegionForm", paths: ["/api/mail/settings/preferences"] },
  sessions: { form: "shEasNoReceipts", paths: ["/api/me/sessions", "/api/mail/devices", "/api/mail/settings/preferences"] },
  security: { form: "shPwForm", paths: ["/api/mail/settings", "/api/auth/app-passwords", "/api/auth/passkeys"], cold: true },
};

const server = await startCollabServer();
const host = await startHost();
const browser = await launchBrowser({ unpaced: true });
try {
  const setup = await openWindow(browser, host, "main", { app: false });
  await loadRuntime(setup);
  await setup.evaluate((input) => window.runtime.DesktopApi.addAccount(input), server.accountInput());
  await setup.context().close();

  const page = await openWindow(browser, host, "main", { context: { viewport: { width: 1340, height: 860 } } });
  await subscribed(host, "encryption:changed");
  await page.evaluate(async () => {
    window.main = await import("/assets/main.js");
    window.serverSettings = await import("/assets/serverSettings.js");
  });
  await page.waitForFunction(() => window.main.state.accounts.length > 0);

  const figures = await page.evaluate(
    async ({ rounds, pages }) => {
      const { DesktopApi } = await import("/assets/themeEngine.js");
      const ctx = window.main.viewContext;
      const accountId = ctx.getActiveBrivantAccount().id;
      const host = document.createElement("div");
      document.body.append(host);
      const timed = async (fn) => {
        const start = performance.now();
        await fn();
        return performance.now() - start;
      };
      const out = {};
      const { invalidateServerSettingsCache } = window.serverSettings;
      for (const [id, { form, paths, cold }] of Object.entries(pages)) {
        const floor = [];
        const open = [];
        for (let i = 0; i < rounds; i++) {
          floor.push(await timed(() => Promise.all(paths.map((p) => DesktopApi.bvApiRequest(accountId, "GET", p, null)))));
          if (cold) invalidateServerSettingsCache();
          open.push(
            await timed(async () => {
              await window.serverSettings.renderServerSettingsPage(id, host, ctx, {});
              void document.getElementById(form).getBoundingClientRect().height;
            }),
          );
        }
        out[id] = { floor, open };
      }
      // Warm: the record of the last round is kept; only the two lists are asked. The
      // record requests are the floor's and the cold rounds', none of the warm ones.
      const warmFloor = [];
      const warmOpen = [];
      for (let i = 0; i < rounds; i++) {
        warmFloor.push(await timed(() => Promise.all(["/api/auth/app-passwords", "/api/auth/passkeys"].map((p) => DesktopApi.bvApiRequest(accountId, "GET", p, null)))));
        warmOpen.push(
          await timed(async () => {
            await window.serverSettings.renderServerSettingsPage("security", host, ctx, {});
            void document.getElementById("shPwForm").getBoundingClientRect().height;
          }),
        );
      }
      out.securityWarm = { floor: warmFloor, open: warmOpen };
      host.remove();
      return out;
    },
    { rounds: ROUNDS, pages: PAGES },
  );

  const recordGets = server.requestsTo("GET", "/api/mail/settings").length;
  const result = { securityRecordRequests: recordGets, securityRecordRequestsExpected: ROUNDS * 2 };
  for (const [id, { floor, open }] of Object.entries(figures)) {
    result[`${id}FloorMs`] = Number(median(floor).toFixed(2));
    result[`${id}OpenMs`] = Number(median(open).toFixed(2));
    result[`${id}Ratio`] = Number((median(open) / median(floor)).toFixed(2));
  }
  console.log(JSON.stringify(result, null, 2));
} finally {
  await browser.close();
  await host.close();
  await server.close();
}
