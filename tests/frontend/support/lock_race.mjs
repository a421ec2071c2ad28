// A list command whose answers a test can hold or refuse, for the views' rule that an
// answer arriving after a lock draws nothing and a failing list draws the empty state.
import { waitFor } from "./host.mjs";

// `gate.route` goes into openWindow's routes; `gate.fail` refuses every later answer.
export function listGate(command) {
  const pattern = new RegExp(`/_ipc/invoke/${command}$`);
  const gate = { pattern, hold: null, held: false, fail: false };
  gate.route = [
    pattern,
    async (route) => {
      if (gate.fail) return route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: false, e: "kaputt" }) });
      if (gate.hold) {
        gate.held = true;
        await gate.hold;
      }
      return route.continue();
    },
  ];
  return gate;
}

// With local encryption on: the tab opened by `digit` while its list is held, the vault
// locked, the answer let through; answers how many elements the view's `section` holds
// then, and unlocks again through the lock screen.
export async function answerAfterLock(page, gate, { digit, section, password }) {
  await page.evaluate((p) => window.runtime.DesktopApi.enableLocalEncryption(p), password);
  let release;
  gate.hold = new Promise((resolve) => (release = resolve));
  await page.keyboard.press(digit);
  await waitFor(() => gate.held, "the held list");
  await page.keyboard.press("Control+l");
  await page.waitForFunction(() => !document.getElementById("lockOverlay").classList.contains("hidden"));
  const answered = page.waitForResponse(gate.pattern);
  release();
  gate.hold = null;
  await answered;
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
  const drawn = await page.evaluate((id) => document.getElementById(id).childElementCount, section);
  await page.fill("#unlockPasswordInput", password);
  await page.click("#btnUnlockSubmit");
  await page.waitForFunction(() => document.getElementById("lockOverlay").classList.contains("hidden"));
  return drawn;
}
