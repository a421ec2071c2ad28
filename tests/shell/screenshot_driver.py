#!/usr/bin/python3
"""Photographs the real brivant-desktop main window, light and dark and in layout
variants, on a private X display and session bus; then with an IMAP account on a
loopback Dovecot, its messages as cards and as a table; then with the vault locked (the
lock screen over the dimmed window) and unlocked again through the lock screen; then the
design dialog over preset wallpapers, light- and dark-toned presets under the list, the
command palette, the structured search, the phishing dialog, the PDF menu and the
notes, contacts, tasks and calendar views with records. Next, a
second start with an empty data folder walks the new user's road through the DOM only
(road_probe.js): the wizard, the inbox after the first sync, a reader window, and its
reply delivered to a loopback SMTP sink with the original's Message-ID. A third start
(settings_probe.js) photographs the settings views, the crash banner, the support
dialog and the update dialog, each light and dark, with two crash records planted and
a loopback server account that takes support tickets. A fourth start
(cloud_probe.js) connects a server account on the collaboration server fake and shows
the files and planning tabs and the reading pane's "Dateien" button, light and dark.

It plays the desktop's settings portal (org.freedesktop.portal.Settings with the
appearance color-scheme): the program must follow it into the pages'
prefers-color-scheme, and each flip moves the page's probe to its next look. After
each report the whole screen is saved as a PNG in the output folder, and probe
pixels of rail, top bar and panes are checked against the page's computed styles.
"""
import email
import email.policy
import http.server
import imaplib
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time

import gi

import gtk_log

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, Gio, GLib  # noqa: E402

DESKTOP, WORK, PROBE, ROAD_PROBE, OUT = sys.argv[1:6]
TIMEOUT = 30.0

PORTAL_XML = """
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadOne">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s" name="namespace"/>
      <arg type="s" name="key"/>
      <arg type="v" name="value"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""
PORTAL_PATH = "/org/freedesktop/portal/desktop"
PREFER_DARK, PREFER_LIGHT = 1, 2


def fail(why):
    print("FAIL:", why)
    stop_dovecot()
    sys.exit(1)


def stop_dovecot():
    if "sink" in globals() and sink.poll() is None:
        sink.terminate()
        sink.wait(timeout=15)
    if "dovecot" in globals() and dovecot.poll() is None:
        dovecot.stdin.close()
        dovecot.wait(timeout=15)


def wait_until(what, probe):
    end = time.monotonic() + TIMEOUT
    ctx = GLib.MainContext.default()
    while time.monotonic() < end:
        while ctx.pending():
            ctx.iteration(False)
        value = probe()
        if value:
            return value
        time.sleep(0.02)
    fail(f"timed out waiting for {what}")


# --- the settings portal ------------------------------------------------------------
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
scheme = {"value": PREFER_LIGHT}


def on_portal_call(connection, sender, path, interface, method, params, invocation):
    namespace, key = params.unpack()
    if method == "ReadOne" and (namespace, key) == ("org.freedesktop.appearance", "color-scheme"):
        invocation.return_value(GLib.Variant("(v)", (GLib.Variant("u", scheme["value"]),)))
    else:
        invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "Requested setting not found")


def on_portal_property(connection, sender, path, interface, name):
    return GLib.Variant("u", 2)


bus.register_object(PORTAL_PATH, Gio.DBusNodeInfo.new_for_xml(PORTAL_XML).interfaces[0], on_portal_call,
                    on_portal_property, None)
owned = {}
Gio.bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE,
                               lambda *a: owned.setdefault("yes", True), lambda *a: owned.setdefault("lost", True))
wait_until("the portal name", lambda: owned.get("yes") or owned.get("lost"))
if owned.get("lost"):
    fail("could not own the portal's name on the private bus")


def set_scheme(value):
    scheme["value"] = value
    bus.emit_signal(None, PORTAL_PATH, "org.freedesktop.portal.Settings", "SettingChanged",
                    GLib.Variant("(ssv)", ("org.freedesktop.appearance", "color-scheme", GLib.Variant("u", value))))
    bus.flush_sync(None)


# --- the mail server: the front-end tests' Dovecot, with a few folders and messages ----
HERE = os.path.dirname(os.path.abspath(__file__))
dovecot = subprocess.Popen(["node", os.path.join(HERE, "..", "frontend", "support", "dovecot.mjs")],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
imap = json.loads(dovecot.stdout.readline())
tls = ssl.create_default_context(cafile=imap["caFile"])
with imaplib.IMAP4_SSL("127.0.0.1", imap["port"], ssl_context=tls) as box:
    box.login(imap["email"], imap["password"])
    for name in ("\"Archiv 2019\"", "\"Archiv 2019/Q1\"", "Kunden"):
        box.create(name)
    SENDERS = [("Maria Schneider", "Angebot Rahmenvertrag 2027"), ("Jonas Weber", "Re: Abstimmung Projektplan"),
               ("Buchhaltung", "Rechnung 2026-1187"), ("Lea Hoffmann", "Einladung: Quartalsreview"),
               ("Newsletter", "Neuigkeiten im Dezember"), ("Tom Becker", "Fotos vom Teamausflug"),
               ("Sarah Klein", "Aw: Urlaubsvertretung"), ("IT-Service", "Wartungsfenster am Samstag")]
    for i, (name, subject) in enumerate(SENDERS):
        date = time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime(time.time() - i * 29 * 3600))
        text = (f"From: {name} <mail{i}@example.org>\r\nTo: {imap['email']}\r\nSubject: {subject}\r\nDate: {date}\r\n"
                f"Message-ID: <shot{i}@example.org>\r\n\r\nHallo, anbei die Unterlagen zu {subject}.\r\n")
        flags = "(\\Seen)" if i % 3 else "()"
        box.append("INBOX", flags, None, text.encode())

# --- the program ----------------------------------------------------------------------
os.makedirs(f"{WORK}/bin")
# The system opener, replaced: the probe's findings arrive as URL fragments, one a line,
# in the file the program's environment names.
with open(f"{WORK}/bin/xdg-open", "w") as f:
    f.write('#!/usr/bin/python3\nimport os, sys, urllib.parse\n'
            'open(os.environ["OPENED_FILE"], "a").write(urllib.parse.unquote(sys.argv[1].split("#", 1)[1]) + "\\n")\n')
os.chmod(f"{WORK}/bin/xdg-open", 0o755)
os.makedirs(OUT, exist_ok=True)


def start_program(run, probe, facts_name, facts):
    """Starts the program with an empty data folder of its own and `probe` as its test
    script; the probe learns `facts` from a line put in front of it."""
    root = os.path.join(WORK, run)
    probe_file = os.path.join(WORK, f"{run}-probe.js")
    with open(probe_file, "w") as f:
        f.write(f"window.{facts_name} = {json.dumps(facts)};\n" + open(probe).read())
    env = dict(os.environ, HOME=f"{root}/home", XDG_DATA_HOME=f"{root}/data", XDG_CACHE_HOME=f"{root}/cache",
               XDG_CONFIG_HOME=f"{root}/config", XDG_RUNTIME_DIR=f"{root}/xdg", OPENED_FILE=f"{root}/opened",
               PATH=f"{WORK}/bin:" + os.environ["PATH"], WEBKIT_DISABLE_COMPOSITING_MODE="1",
               BRIVANT_DESKTOP_TEST_SCRIPT=probe_file, SSL_CERT_FILE=imap["caFile"])
    for d in ("home", "data", "cache", "config"):
        os.makedirs(f"{root}/{d}", exist_ok=True)
    os.makedirs(f"{root}/xdg", mode=0o700)
    log = open(f"{root}/desktop.log", "w")
    return root, env, subprocess.Popen([DESKTOP], env=env, stdout=log, stderr=subprocess.STDOUT)


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


def reports_of(root):
    try:
        with open(f"{root}/opened") as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def await_exit(proc, root, what):
    """Waits for the program to end with status 0; fails with its log otherwise."""
    try:
        status = proc.wait(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        fail(f"the program did not end {what}\n" + open(f"{root}/desktop.log").read())
    if status != 0:
        fail(f"the program ended {what} with status {status}\n" + open(f"{root}/desktop.log").read())
    found = gtk_log.complaints(open(f"{root}/desktop.log").read())
    if found:
        fail(f"the program complained {what}: " + "\n".join(found))


def screenshot(env, name):
    time.sleep(0.4)  # let the compositor-less view paint the frame it reported
    shot = os.path.join(OUT, f"{name}.png")
    subprocess.run(["import", "-window", "root", shot], check=True, env=env)
    picture = GdkPixbuf.Pixbuf.new_from_file(shot)
    if (picture.get_width(), picture.get_height()) != (1340, 860):
        fail(f"{name}: screen of {picture.get_width()} x {picture.get_height()}")
    return shot, picture


def pixel(picture, x, y):
    channels = picture.get_n_channels()
    data = picture.get_pixels()
    at = y * picture.get_rowstride() + x * channels
    return tuple(data[at:at + 3])


def rgb_of(css):
    inner = css[css.index("(") + 1:css.index(")")]
    return tuple(int(float(v)) for v in inner.split(",")[:3])


def near(a, b, slack=3):
    return all(abs(p - q) <= slack for p, q in zip(a, b))


root, env, proc = start_program("run", PROBE, "__bvScreenshotImap", imap)
reports = lambda: reports_of(root)  # noqa: E731

LIGHT = {"body": "rgb(243, 245, 248)", "rail": "rgb(17, 24, 39)", "topbar": "rgb(255, 255, 255)",
         "sidebar": "rgb(248, 250, 252)", "reader": "rgb(255, 255, 255)", "text": "rgb(15, 23, 42)",
         "wordmarks": ["/img/wordmark.svg"]}
DARK = {"body": "rgb(24, 24, 24)", "rail": "rgb(20, 20, 20)", "topbar": "rgb(30, 30, 30)",
        "sidebar": "rgb(37, 37, 38)", "reader": "rgb(30, 30, 30)", "text": "rgb(236, 238, 242)",
        "wordmarks": ["/img/wordmark-dark.svg"]}
# Points of the 1340 x 860 screen inside rail, top bar, sidebar and reading pane.
PROBES = {"rail": (29, 600), "topbar": (1000, 6), "sidebar": (150, 600), "reader": (1100, 160)}
STAGES = [("light", False, LIGHT), ("dark", True, DARK), ("light-bottom-compact", False, LIGHT),
          ("dark-wallpaper-cards", True, None), ("light-account-cards", False, LIGHT), ("dark-account-table", True, DARK),
          ("light-locked", False, None), ("dark-unlocked", True, DARK), ("light-message", False, None),
          ("dark-design-aurora", True, None), ("light-design-waves", False, None), ("dark-preset-sand", True, None),
          ("light-preset-sand", False, None), ("dark-preset-night", True, None), ("light-preset-night", False, None),
          ("dark-palette", True, None), ("light-palette", False, None), ("dark-structured-search", True, None),
          ("light-structured-search", False, None), ("dark-phishing-suspicious", True, None), ("light-phishing", False, None),
          ("dark-pdf-menu", True, None), ("light-phishing-clean", False, None),
          ("dark-notes", True, None), ("light-contacts", False, None), ("dark-tasks", True, None),
          ("light-calendar-week", False, None), ("dark-calendar-week", True, None), ("light-calendar-month", False, None),
          ("dark-calendar-agenda", True, None)]
# What each later stage shows over the window, and its own facts.
OVERLAYS = {"light-design-waves": ["designModal"], "dark-design-aurora": ["designModal"], "light-palette": ["commandPaletteOverlay"],
            "dark-palette": ["commandPaletteOverlay"], "light-structured-search": ["bvGenericOverlay"],
            "dark-structured-search": ["bvGenericOverlay"], "light-phishing": ["bvGenericOverlay"],
            "dark-phishing-suspicious": ["bvGenericOverlay"], "light-phishing-clean": ["bvGenericOverlay"],
            "dark-pdf-menu": ["contextMenu"]}
VERDICTS = {"light-phishing": "Phishing-Warnung", "dark-phishing-suspicious": "Verdächtig", "light-phishing-clean": "Unauffällig"}
# The list's text over a light-toned and a dark-toned wallpaper: dark ink only on the light
# one in the light scheme; the dark scheme always writes light text.
INK = {"light-preset-sand": ("dark", "rgb(15, 23, 42)"), "dark-preset-sand": ("light", "rgb(236, 238, 242)"),
       "light-preset-night": ("light", None), "dark-preset-night": ("light", "rgb(236, 238, 242)")}
# What each groupware view shows of the records the probe saved.
VIEW_TEXTS = {"dark-notes": ("tabNotes", ["Projektplan", "Einkauf"]),
              "light-contacts": ("tabContacts", ["Ärzte Müller", "Beate Quist", "Zoë Yilmaz"]),
              "dark-tasks": ("tabTasks", ["Bericht abgeben", "Angebot prüfen"]),
              "light-calendar-week": ("tabCalendar", ["Kundentermin Müller", "Betriebsausflug", "Quartals-Review"]),
              "dark-calendar-week": ("tabCalendar", ["Team-Standup", "Zahnarzt"]),
              "light-calendar-month": ("tabCalendar", ["Quartals-Review"]),
              "dark-calendar-agenda": ("tabCalendar", ["Kundentermin Müller"])}

for index, (name, dark, expected) in enumerate(STAGES):
    found = wait_until(f"the page's report of stage {name}", lambda: len(reports()) > index and reports()[index])
    if "error" in found:
        fail(f"the page's probe failed: {found['error']}")
    styles = found["styles"]
    if not found.get("startWizard"):
        fail("the account wizard did not open by itself on a start without accounts")
    if found["stage"] != name or found["dark"] != dark:
        fail(f"stage {index}: {found['stage']} with dark={found['dark']}, expected {name} with dark={dark}")
    if styles["theme"] != ("dark" if dark else "light"):
        fail(f"{name}: data-theme {styles['theme']}")
    locked = name.endswith("-locked")
    if styles["overlays"] != OVERLAYS.get(name, ["lockOverlay"] if locked else []):
        fail(f"{name}: shown: {styles['overlays']}")
    if styles["locked"] != locked:
        fail(f"{name}: locked is {styles['locked']}")
    if name.endswith(("-locked", "-unlocked")) and not styles["lockButton"]:
        fail(f"{name}: no lock button although encryption is on")
    if locked and (styles["lockHeading"], styles["pill"]) != ("Lokaler Tresor gesperrt", "Gesperrt"):
        fail(f"{name}: heading {styles['lockHeading']!r}, pill {styles['pill']!r}")
    if styles["unstyled"]:
        fail(f"{name}: controls without the sheet's classes: {styles['unstyled']}")
    # The native windows keep the page's scheme, so the next start shows its background
    # before the first page frame (no file yet reads as light).
    scheme_file = f"{root}/data/de.brivant.brivant.desktop/webview/scheme"
    wait_until(f"{name}: the window scheme kept", lambda: (read_text(scheme_file) or "light") == ("dark" if dark else "light"))
    shot, picture = screenshot(env, f"{index + 1}-{name}")
    if expected:
        for key, want in expected.items():
            if styles[key] != want:
                fail(f"{name}: {key} is {styles[key]}, expected {want}")
        for region, (x, y) in PROBES.items():
            seen = pixel(picture, x, y)
            if not near(seen, rgb_of(styles[region])):
                fail(f"{name}: the {region} at {x},{y} shows {seen}, the page computes {styles[region]}")
    if locked:
        # The lock screen dims the window behind it: the white reading pane shows dark.
        seen = pixel(picture, *PROBES["reader"])
        if max(seen) > 120:
            fail(f"{name}: the window behind the lock screen is not dimmed ({seen})")
    if name == "dark-unlocked" and styles["listRows"] != 8:
        fail(f"{name}: {styles['listRows']} rows in the list after unlocking")
    if name == "light-message" and (not styles["readerSubject"] or styles["readerBody"] == 0):
        fail(f"{name}: the reading pane shows subject {styles['readerSubject']!r} and {styles['readerBody']} characters of body")
    if name in VIEW_TEXTS:
        section, texts = VIEW_TEXTS[name]
        missing = [t for t in texts if t not in styles["view"][section]]
        if missing:
            fail(f"{name}: {section} does not show {missing}: {styles['view'][section]!r}")
    if name == "light-bottom-compact" and styles["rows"] != 2:
        fail(f"{name}: the mail grid has {styles['rows']} rows")
    if name == "dark-wallpaper-cards":
        if styles["background"] != "custom":
            fail(f"{name}: data-bv-bg is {styles['background']}")
        # Between the floating cards the wallpaper shows, not the plain background.
        gap = pixel(picture, 10 + 58 + 3, 600)  # the pill rail floats 10 px from the edge
        if near(gap, rgb_of(DARK["body"]), 12):
            fail(f"{name}: no wallpaper at the grid's edge ({gap})")
    if name.endswith(("-cards", "-table")) and "account" in name:
        if styles["listRows"] != 8 or styles["treeFolders"] < 8:
            fail(f"{name}: {styles['listRows']} rows in the list, {styles['treeFolders']} folders in the tree")
        if styles["table"] != name.endswith("-table"):
            fail(f"{name}: table view is {styles['table']}")
    if name.startswith(("light-design", "dark-design")) and styles["tiles"] != 66:
        fail(f"{name}: {styles['tiles']} wallpaper tiles")
    if "-design-" in name or "-preset-" in name:
        preset = name.rsplit("-", 1)[1]
        if styles["background"] != f"preset:{preset}" or not styles["wallpaper"]:
            fail(f"{name}: data-bv-bg {styles['background']!r}, --bv-bg {styles['wallpaper']!r}")
    if name in INK:
        ink, text_colour = INK[name]
        if styles["ink"] != ink or (text_colour and styles["listText"] != text_colour):
            fail(f"{name}: ink {styles['ink']}, list text {styles['listText']}")
    if name.endswith("-palette") and (not styles["paletteMail"] or styles["paletteRows"] < 1):
        fail(f"{name}: {styles['paletteRows']} palette rows, mail rows: {styles['paletteMail']}")
    if name in VERDICTS and styles["verdict"] != VERDICTS[name]:
        fail(f"{name}: verdict {styles['verdict']!r}")
    if name == "dark-pdf-menu" and styles["pdfKinds"] != 3:
        fail(f"{name}: {styles['pdfKinds']} PDF entries")
    print(f"screenshot {shot}: {name} checked")
    set_scheme(PREFER_LIGHT if dark else PREFER_DARK)

await_exit(proc, root, "after the last stage")

# --- the new user's road ----------------------------------------------------------------
# A second start with an empty data folder: the wizard opens by itself, the probe connects
# the second user's mailbox (one message placed here) with the SMTP sink as its server,
# waits for the inbox, reads the message in a reader window and answers it from there.
user = imap["second"]
sink_dir = os.path.join(WORK, "sink")
os.makedirs(sink_dir)
certs = os.path.dirname(imap["caFile"])
ROAD = {"email": user["email"], "name": user["name"], "password": user["password"], "imapPort": imap["port"],
        "subject": "Willkommen an Bord", "bodyText": "Bitte bestätigen Sie kurz den Termin am Montag.",
        "replyText": "Danke, der Montag passt mir gut."}
ORIGINAL_ID = "<road-welcome@example.org>"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


ROAD["smtpPort"] = free_port()
sink = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "..", "peers", "smtp_sink.py"), "--dir", sink_dir,
                         "--starttls-port", str(ROAD["smtpPort"]), "--tls-port", str(free_port()),
                         "--plain-port", str(free_port()),
                         "--cert", os.path.join(certs, "server-chain.crt"), "--key", os.path.join(certs, "server.key"),
                         "--user", f"{user['email']}:{user['password']}"], stdout=subprocess.PIPE, text=True)
if not sink.stdout.readline().startswith("READY"):
    fail("the SMTP sink did not start")
with imaplib.IMAP4_SSL("127.0.0.1", imap["port"], ssl_context=tls) as box:
    box.login(user["email"], user["password"])
    date = time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime())
    box.append("INBOX", "()", None, (
        f"From: Carla Weber <carla@example.org>\r\nTo: {user['email']}\r\nSubject: {ROAD['subject']}\r\n"
        f"Date: {date}\r\nMessage-ID: {ORIGINAL_ID}\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
        f"Hallo {user['name']},\r\n\r\n{ROAD['bodyText']}\r\n\r\nCarla\r\n").encode())

set_scheme(PREFER_LIGHT)
road_root, road_env, proc = start_program("road", ROAD_PROBE, "__bvRoad", ROAD)


def road_report(index, stage):
    found = wait_until(f"the road's {stage}", lambda: len(reports_of(road_root)) > index and reports_of(road_root)[index])
    if found["stage"] == "error":
        fail(f"the road stopped in {found['page']}: {found['error']}\n" + open(f"{road_root}/desktop.log").read())
    if found["stage"] != stage:
        fail(f"the road reported {found['stage']}, expected {stage}")
    return found


def window_names():
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True, env=road_env).stdout
    return [line.split('"')[1] for line in tree.splitlines() if line.count('"') >= 2]


found = road_report(0, "road-wizard")
if found["kind"] != "imap_smtp" or not found["imapBoxShown"]:
    fail(f"road-wizard: kind {found['kind']}, IMAP fields shown: {found['imapBoxShown']}")
print(f"screenshot {screenshot(road_env, '10-road-wizard')[0]}: the wizard opened by itself and is filled in")
set_scheme(PREFER_DARK)
found = road_report(1, "road-inbox")
if not found["selectedFolder"].startswith("Posteingang"):
    fail(f"road-inbox: the tree has {found['selectedFolder']!r} chosen, not the inbox")
print(f"screenshot {screenshot(road_env, '11-road-inbox')[0]}: {found['rows']} row(s) in {found['selectedFolder']!r}")
set_scheme(PREFER_LIGHT)
found = road_report(2, "road-reader")
if found["subject"] != ROAD["subject"] or found["title"] != f"{ROAD['subject']} - brivant Desktop":
    fail(f"road-reader: subject {found['subject']!r}, title {found['title']!r}")
print(f"screenshot {screenshot(road_env, '12-road-reader')[0]}: the reader window shows {found['bodyLength']} characters")
set_scheme(PREFER_DARK)
found = road_report(3, "road-compose-picture")
if found["pictures"] != 1 or found["presets"] != 5 or not found["width"]:
    fail(f"road-compose-picture: {found}")
print(f"screenshot {screenshot(road_env, '13-road-compose-picture')[0]}: a picture selected, {found['width']} px wide")
set_scheme(PREFER_LIGHT)
found = road_report(4, "road-compose")
if found["subject"] != f"Re: {ROAD['subject']}" or "carla@example.org" not in found["to"]:
    fail(f"road-compose: to {found['to']!r}, subject {found['subject']!r}")
print(f"screenshot {screenshot(road_env, '14-road-compose')[0]}: {found['countdown']}")
compose_open = lambda: any(n.startswith("Neue E-Mail - brivant Desktop") for n in window_names())  # noqa: E731
if not compose_open():
    fail(f"no compose window among {window_names()}")


def sink_messages():
    """The files of the accepted messages; the envelope line follows a file's last byte."""
    try:
        with open(os.path.join(sink_dir, "envelopes.jsonl")) as f:
            return [json.loads(line)["eml"] for line in f if line.strip()]
    except FileNotFoundError:
        return []


sent = wait_until("the reply at the SMTP sink", sink_messages)
reply = email.message_from_bytes(open(os.path.join(sink_dir, sent[0]), "rb").read(), policy=email.policy.default)
text = reply.get_body(("plain",)).get_content() if reply.get_body(("plain",)) else ""
if reply["In-Reply-To"] != ORIGINAL_ID or ROAD["replyText"] not in text:
    fail(f"the reply has In-Reply-To {reply['In-Reply-To']!r} and the text {text!r}")
if str(reply["Subject"]) != f"Re: {ROAD['subject']}" or "carla@example.org" not in str(reply["To"]):
    fail(f"the reply went to {reply['To']!r} with the subject {reply['Subject']!r}")
wait_until("the compose window to close", lambda: not compose_open())
print("road: the reply reached the sink with In-Reply-To", ORIGINAL_ID, "and the compose window closed")
proc.terminate()
await_exit(proc, road_root, "on SIGTERM")

# --- the settings views -------------------------------------------------------------------
# A server account on loopback relays the support tickets (the public endpoint is not
# reachable here); its synchronisation finds empty lists; its settings pages read a
# profile with a storage quota and the region preferences.
class ServerAccount(http.server.BaseHTTPRequestHandler):
    EMPTY = {"/api/mail/folders": [], "/api/mail/calendar/events": [], "/api/mail/contacts": [], "/api/mail/tasks": [],
             "/api/mail/notes": [], "/api/mail/chat/channels": {"channels": []},
             "/api/mail/settings/account": {"firstName": "Anna", "lastName": "Berger", "displayName": "Anna Berger", "initials": "AB",
                                            "email": "anna@example.org", "title": "Leitung", "department": "Vertrieb",
                                            "phone": "+49 221 555 0100", "city": "Köln", "postalCode": "50667",
                                            "usedBytes": 6979321856, "quotaBytes": 16106127360, "profileVersion": "p7",
                                            "namesEditable": False, "contactEditable": True},
             "/api/mail/settings/preferences": {"timeZone": "Europe/Vienna", "dateFormat": "dd.MM.yyyy", "timeFormat": "HH:mm"},
             "/api/mail/settings": {"mfa": {"hasTotp": False, "hasStrongMfa": True}},
             "/api/me/sessions": {"sessions": [
                 {"id": "s1", "current": True, "userAgent": "brivant-desktop/1.2.17", "ip": "192.168.1.20", "lastSeenUtc": "2026-12-18T07:58:00Z"},
                 {"id": "s2", "userAgent": "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2) AppleWebKit/605.1.15 Version/17.2 Safari/605.1.15",
                  "ip": "84.128.10.7", "lastSeenUtc": "2026-12-17T19:12:00Z", "lastWebmailUtc": "2026-12-17T19:12:00Z"}]},
             "/api/mail/devices": [
                 {"deviceId": "ios-1", "friendlyName": "Annas iPhone", "os": "iOS 17.2", "protocolVersion": "16.1", "lastSyncUtc": "2026-12-18T07:55:00Z"},
                 {"deviceId": "and-2", "model": "Pixel 7", "os": "Android 14", "protocolVersion": "14.1", "state": "blocked"}],
             "/api/auth/passkeys": [{"id": "pk1", "label": "YubiKey 5C"}],
             "/api/auth/app-passwords": {"items": [
                 {"id": "5f1c2a9e-77aa", "label": "Thunderbird (Laptop)", "createdAtUtc": "2026-11-02T08:15:00Z",
                  "lastUsedAtUtc": "2026-12-18T07:40:00Z", "lastUsedIp": "192.168.1.20", "lastUsedProtocol": "IMAP", "useCount": 214},
                 {"id": "0b7d3c11-2e4f", "label": "iPhone Mail", "createdAtUtc": "2026-06-10T12:00:00Z",
                  "expiresAtUtc": "2026-09-10T12:00:00Z", "allowedCidrs": ["10.0.0.0/8"]}]}}
    # A QR code of 21 x 21 modules in a few rectangles: what the setup box shows.
    QR = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 21 21" shape-rendering="crispEdges"><path fill="#000" d="' + \
         "M0 0h7v7h-7zM14 0h7v7h-7zM0 14h7v7h-7zM9 2h2v3h-2zM8 9h5v2h-5zM15 9h3v4h-3zM9 14h3v3h-3zM14 15h4v2h-4zM18 18h3v3h-3z" + \
         '"/><path fill="#fff" d="M1 1h5v5h-5zM15 1h5v5h-5zM1 15h5v5h-5z"/><path fill="#000" d="M2 2h3v3h-3zM16 2h3v3h-3zM2 16h3v3h-3z"/></svg>'

    def answer(self, status, value):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):  # noqa: N802
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        path = self.path.split("?")[0]
        if path == "/api/auth/login":
            return self.answer(200, {"token": "shot-token"})
        if path == "/api/auth/totp/setup":
            return self.answer(200, {"secretBase32": "JBSWY3DPEHPK3PXP", "qrSvg": self.QR})
        if path == "/api/support/tickets":
            return self.answer(200, {"ticketNumber": "BV-2612-7Q4K", "reference": "SUP-1042"})
        self.answer(404, {"message": "no route"})

    def do_GET(self):  # noqa: N802
        path = self.path.split("?")[0]
        self.answer(200, self.EMPTY[path]) if path in self.EMPTY else self.answer(404, {"message": "no route"})

    def log_message(self, *args):
        pass


account_server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ServerAccount)
server_tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
server_tls.load_cert_chain(os.path.join(certs, "server-chain.crt"), os.path.join(certs, "server.key"))
account_server.socket = server_tls.wrap_socket(account_server.socket, server_side=True)
threading.Thread(target=account_server.serve_forever, daemon=True).start()
SHOTS = {"email": "anna@example.org", "password": "secret", "serverUrl": f"https://127.0.0.1:{account_server.server_port}"}
crash_dir = os.path.join(WORK, "settings", "data", "de.brivant.brivant.desktop", "crash-reports")
os.makedirs(crash_dir)
for stamp, message, where in (("20261218-061500", "called `Option::unwrap()` on a `None` value", "src/sync/imap_sync.cpp:812:21"),
                              ("20261217-181000", "index out of range", "src/store/messages.cpp:97:5")):
    with open(os.path.join(crash_dir, f"crash-{stamp}.json"), "w") as f:
        json.dump({"id": f"crash-{stamp}", "timestampUtc": "2026-12-18T06:15:00.000+00:00", "appVersion": "1.2.17",
                   "os": "linux", "arch": "x86_64", "thread": "sync", "location": where, "message": message,
                   "backtrace": "#0 0x5581"}, f)
set_scheme(PREFER_LIGHT)
settings_root, settings_env, proc = start_program("settings", os.path.join(HERE, "settings_probe.js"), "__bvSettingsShots", SHOTS)
for index in range(26):
    found = wait_until(f"the settings run's stage {index}", lambda: len(reports_of(settings_root)) > index and reports_of(settings_root)[index])
    name = found["stage"]
    if "error" in found:
        fail(f"the settings probe failed in {name}: {found['error']}")
    if found["dark"] != name.endswith("-dark") or found["theme"] != ("dark" if found["dark"] else "light"):
        fail(f"{name}: dark={found['dark']}, data-theme {found['theme']}")
    if name.startswith("support-thanks") and found["ticket"] != "BV-2612-7Q4K":
        fail(f"{name}: no thank-you panel ({found['supportError']})")
    if name.startswith("crash-banner") and not found["banner"]:
        fail(f"{name}: no crash banner")
    print(f"screenshot {screenshot(settings_env, f'{20 + index}-{name}')[0]}: {name} ({found['title']})")
    set_scheme(PREFER_LIGHT if found["dark"] else PREFER_DARK)
await_exit(proc, settings_root, "after the settings run")
account_server.shutdown()

# --- the server's files and planning ------------------------------------------------------
collab = subprocess.Popen(["node", os.path.join(HERE, "..", "frontend", "support", "collab_peer.mjs")],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
cloud = json.loads(collab.stdout.readline())
set_scheme(PREFER_LIGHT)
cloud_root, cloud_env, proc = start_program("cloud", os.path.join(HERE, "cloud_probe.js"), "__bvCloud", cloud)
CLOUD_STAGES = [f"{i * 2 + n + 1}-{name}-{look}" for i, name in enumerate(
    ["drive-list", "drive-grid", "trash", "secure-share", "poll", "booking", "forms", "pane-attachment"])
    for n, look in enumerate(["light", "dark"])]
for index, stage in enumerate(CLOUD_STAGES):
    found = wait_until(f"the cloud probe's {stage}", lambda: len(reports_of(cloud_root)) > index and reports_of(cloud_root)[index])
    if found["stage"] == "error":
        fail(f"the cloud probe stopped: {found['error']}\n" + open(f"{cloud_root}/desktop.log").read())
    dark = stage.endswith("-dark")
    if found["stage"] != stage or found["dark"] != dark or found["theme"] != ("dark" if dark else "light"):
        fail(f"cloud stage {index}: {found['stage']} dark={found['dark']} theme={found['theme']}, expected {stage}")
    shot, picture = screenshot(cloud_env, f"2{index:02d}-{stage}")
    spot = found["spot"]
    if not spot or "rgba(0, 0, 0, 0)" in spot["color"]:
        fail(f"{stage}: no coloured probe element: {spot}")
    seen = pixel(picture, spot["x"], spot["y"])
    if not near(seen, rgb_of(spot["color"]), 6):
        fail(f"{stage}: {spot['selector']} at {spot['x']},{spot['y']} shows {seen}, the page computes {spot['color']}")
    print(f"screenshot {shot}: {stage} checked")
    set_scheme(PREFER_DARK if not dark else PREFER_LIGHT)
await_exit(proc, cloud_root, "after the last cloud stage")
collab.stdin.close()
collab.wait(timeout=TIMEOUT)
stop_dovecot()
print("desktop screenshots: all stages checked")
