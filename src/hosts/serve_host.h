// The browser test host of brivant-headless (--serve): the embedded front end over
// plain HTTP on 127.0.0.1 only, with command calls, shell commands and events for
// pages that a test drives in a browser. Every call needs the unguessable token of
// a window the test created; every /_test/ request needs the control token printed
// at start, so other local users can neither drive the core nor mint windows.
#pragma once

#include <memory>

// Routes:
//   GET  /<path>                      the embedded table, as the desktop's app scheme
//   POST /_ipc/invoke/<command>       body: the argument object; X-Bv-Token: window
//                                     token; answer {"ok":true,"v":..} or {"ok":false,"e":".."}
//   GET  /_ipc/events?token=<token>   server-sent events, one record per subscription
//   POST /_test/windows               {label, boundMessageId}: a window and its token;
//                                     records the core's window context
//   GET  /_test/state                 windows, window actions, opened URLs, autostart,
//                                     notifications and every call received
//   POST /_test/dialogs               {open: [paths]} / {save: path|null}: next answers
//   POST /_test/emit                  {event, payload}: an event from the core
//   POST /_test/dev                   {dev, args}: a developer line (hosts/dev_calls.h);
//                                     answer {"ok":true,"v":..} or {"ok":false,"e":".."}
//   DELETE /_test/calls               forgets the recorded calls
// The /_test/ routes need X-Bv-Control: <control token>.
// A request head may take 64 KiB (431 beyond), a body what its route allows (64 MiB
// for calls, 1 MiB for /_test/, none elsewhere; 413 beyond, before it is read), and
// the whole request must arrive within 10 s. At most 64 requests (event streams
// included) are served at once; more are answered 503. Recorded calls show secret
// arguments as "•••".

namespace bv {

class AppHandle;
class HeadlessShell;
struct AppState;

// Serves until standard input closes. `port` 0 picks a free one. Prints one JSON line
// {"url":"http://127.0.0.1:<port>/","control":"<token>"} on standard output first.
int run_serve_host(HeadlessShell& shell, const std::shared_ptr<AppHandle>& app, unsigned short port);

}  // namespace bv
