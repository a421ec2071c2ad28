// The collaboration server fake's planning: meeting polls with slots and votes, the
// booking page with event types and bookings, and forms with checks and a CSV export,
// kept per server. `handle` answers what it knows and leaves the rest (undefined).
export function createPlanningModel({ host = "127.0.0.1", port = 0 } = {}) {
  const base = `https://${host}:${port}`;
  let nextId = 1;
  const polls = [];
  const booking = { publicUrl: `${base}/book/anna`, profile: null, eventTypes: [{ id: "et1", title: "Erstgespräch", durationMinutes: 30, publicUrl: `${base}/book/anna/erstgespraech` }] };
  const bookings = [{ id: "b1", eventTypeTitle: "Erstgespräch", status: "Confirmed", guestName: "Gerd Gast", guestEmail: "gerd@example.net", startUtc: "2026-06-01T08:00:00Z" }];
  const forms = [{ id: "fo1", title: "Kundenfeedback 2026", submissionCount: 3, publicUrl: `${base}/f/fo1` }];
  const checks = [];

  const ok = (json = { ok: true }) => ({ status: 200, json });
  const fail = (status, message) => ({ status, json: { message } });

  function addPoll(input) {
    const id = `p${nextId++}`;
    const poll = {
      id,
      title: input.title,
      status: "Open",
      location: input.location ?? null,
      durationMinutes: input.durationMinutes,
      voteCount: 0,
      openUrl: `${base}/poll/${id}`,
      participants: input.participants ?? [],
      slots: (input.slots ?? []).map((s, i) => ({ id: `${id}-s${i + 1}`, startUtc: s.startUtc, endUtc: s.endUtc, yesCount: 0, ifNeededCount: 0, noCount: 0, myChoice: null })),
    };
    polls.push(poll);
    return poll;
  }
  const listEntry = ({ slots, participants, ...entry }) => entry;

  const handlers = {
    "GET /api/mail/meeting-polls": () => ok({ polls: polls.map(listEntry) }),
    "POST /api/mail/meeting-polls": ({ b }) => ok({ poll: addPoll(b) }),
    "GET /api/mail/booking": () => ok({ publicUrl: booking.publicUrl, eventTypes: booking.eventTypes }),
    "GET /api/mail/booking/bookings": () => ok({ bookings }),
    "PUT /api/mail/booking/profile": ({ b }) => {
      booking.profile = b;
      booking.publicUrl = `${base}/book/${b.slug}`;
      return ok();
    },
    "POST /api/mail/booking/event-types": ({ b }) => {
      booking.eventTypes.push({ id: `et${++nextId}`, title: b.title, durationMinutes: b.durationMinutes, slug: b.slug, publicUrl: `${booking.publicUrl}/${b.slug}` });
      return ok();
    },
    "GET /api/mail/forms": () => ok({ forms }),
    "POST /api/mail/forms": ({ b }) => {
      forms.push({ id: `fo${++nextId}`, title: b.title, submissionCount: 0, publicUrl: `${base}/f/${nextId}`, fields: b.fields, status: b.status });
      return ok();
    },
  };

  const patterned = [
    [/^GET \/api\/mail\/meeting-polls\/([^/]+)$/, ([, id]) => {
      const poll = polls.find((p) => p.id === id);
      return poll ? ok(poll) : fail(404, "Umfrage nicht gefunden");
    }],
    [/^DELETE \/api\/mail\/meeting-polls\/([^/]+)$/, ([, id]) => {
      const at = polls.findIndex((p) => p.id === id);
      if (at < 0) return fail(404, "Umfrage nicht gefunden");
      polls.splice(at, 1);
      return ok();
    }],
    [/^POST \/api\/mail\/meeting-polls\/([^/]+)\/vote$/, ([, id], { b }) => {
      const poll = polls.find((p) => p.id === id);
      if (!poll) return fail(404, "Umfrage nicht gefunden");
      for (const [slotId, choice] of Object.entries(b.choices ?? {})) {
        const slot = poll.slots.find((s) => s.id === slotId);
        if (!slot) return fail(400, "Unbekanntes Zeitfenster");
        const counter = { Yes: "yesCount", IfNeeded: "ifNeededCount", No: "noCount" }[choice];
        if (!counter) return fail(400, "Unbekannte Wahl");
        if (slot.myChoice) slot[{ Yes: "yesCount", IfNeeded: "ifNeededCount", No: "noCount" }[slot.myChoice]] -= 1;
        slot[counter] += 1;
        slot.myChoice = choice;
      }
      poll.voteCount += 1;
      return ok();
    }],
    [/^POST \/api\/mail\/meeting-polls\/([^/]+)\/finalize$/, ([, id], { b }) => {
      const poll = polls.find((p) => p.id === id);
      if (!poll?.slots.some((s) => s.id === b.slotId)) return fail(404, "Zeitfenster nicht gefunden");
      poll.status = "Finalized";
      poll.finalSlotId = b.slotId;
      return ok();
    }],
    [/^DELETE \/api\/mail\/booking\/event-types\/([^/]+)$/, ([, id]) => {
      const at = booking.eventTypes.findIndex((t) => t.id === id);
      if (at < 0) return fail(404, "Terminart nicht gefunden");
      booking.eventTypes.splice(at, 1);
      return ok();
    }],
    [/^POST \/api\/mail\/booking\/bookings\/([^/]+)\/cancel$/, ([, id], { b }) => {
      const entry = bookings.find((x) => x.id === id);
      if (!entry) return fail(404, "Buchung nicht gefunden");
      entry.status = "Cancelled";
      entry.reason = b.reason;
      return ok();
    }],
    [/^POST \/api\/mail\/forms\/([^/]+)\/checks$/, ([, id], { b }) => {
      if (!forms.some((f) => f.id === id)) return fail(404, "Formular nicht gefunden");
      checks.push({ formId: id, ...b });
      return ok({ checkUrl: `${base}/f/${id}/c/${checks.length}` });
    }],
    [/^GET \/api\/mail\/forms\/([^/]+)\/export\.csv$/, ([, id]) => {
      const form = forms.find((f) => f.id === id);
      return form ? { status: 200, bytes: Buffer.from(`id;name\n1;${form.title}\n`), contentType: "text/csv" } : fail(404, "Formular nicht gefunden");
    }],
    [/^DELETE \/api\/mail\/forms\/([^/]+)$/, ([, id]) => {
      const at = forms.findIndex((f) => f.id === id);
      if (at < 0) return fail(404, "Formular nicht gefunden");
      forms.splice(at, 1);
      return ok();
    }],
  ];

  return {
    polls,
    booking,
    bookings,
    forms,
    checks,
    addPoll,
    handle(request) {
      const input = { b: request.json ?? {} };
      const direct = handlers[`${request.method} ${request.path}`];
      if (direct) return direct(input);
      for (const [pattern, handler] of patterned) {
        const match = pattern.exec(`${request.method} ${request.path}`);
        if (match) return handler(match.map((part, i) => (i === 0 ? part : decodeURIComponent(part))), input);
      }
      return undefined;
    },
  };
}
