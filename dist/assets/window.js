// The shell's window interface for compose and reader windows.
import { invokeCommand } from "./themeEngine.js";

// Closes the window this page lives in.
export function closeCurrentWindow() {
  return invokeCommand("shell:window_close");
}
