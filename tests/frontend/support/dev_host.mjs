export { launchBrowser, openWindow, loadRuntime } from "./host.mjs";
import { serve } from "/tmp/dev/serve.mjs";
export const startHost = async () => ({ ...(await serve()), window: async () => "0".repeat(64) });
