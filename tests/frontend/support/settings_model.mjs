// The collaboration fake's own-settings model, one per server: the settings record, the
// account profile with its version (a PUT whose `ifMatch` is not the current version is
// refused with 412), the preferences, renaming the default folders, the bytes of the
// GDPR export, and the security factors: TOTP setup and confirmation (the secret, the QR
// text and the valid code chosen by the test), passkeys, app passwords and the password
// change, the last two only with a step-up token (else 403 "STEP_UP_REQUIRED") got with
// the account password or the TOTP code; the sessions with revoking, and the mobile
// devices with allow, block, wipe and remove. A test reads and edits the fields directly.
export function createSettingsModel() {
  const model = {
    account: {
      firstName: "Anna",
      lastName: "Berg",
      displayName: "Anna Berg",
      initials: "AB",
      email: "anna@example.org",
      title: "Leitung",
      department: "Vertrieb",
      phone: "",
      mobile: "",
      homePhone: "",
      office: "",
      city: "",
      postalCode: "",
      usedBytes: 0,
      quotaBytes: 0,
      namesEditable: true,
      contactEditable: true,
      profileVersion: "p1",
    },
    preferences: { timeZone: "", dateFormat: "auto", timeFormat: "auto", easSuppressReadReceipts: false },
    renamedFolders: [],
    gdprExport: Buffer.alloc(3072, 7),
    versions: 1,
    record: { mfa: { hasTotp: false, hasStrongMfa: false } },
    password: "secret",
    totp: { secretBase32: "JBSWY3DPEHPK3PXP", qrSvg: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 4 4"><rect width="2" height="2"/></svg>', code: "123456" },
    passkeys: [],
    appPasswords: [],
    newAppPassword: "abcd-efgh-ijkl-mnop",
    changedPassword: null,
    stepUpTokens: new Set(),
    sessions: [],
    devices: [],
  };
  let issued = 0;
  const stepUp = (ok) => {
    if (!ok) return { status: 401, json: { message: "step-up refused" } };
    const token = `step-${++issued}`;
    model.stepUpTokens.add(token);
    return { status: 200, json: { stepUpToken: token } };
  };
  // A step-up token is good for one request.
  const spend = (token) => model.stepUpTokens.delete(token);
  const stepUpRequired = { status: 403, json: { message: "STEP_UP_REQUIRED" } };

  const PROFILE_KEYS = ["firstName", "lastName", "displayName", "initials", "phone", "mobile", "homePhone", "office", "city", "postalCode"];
  const PREFERENCE_KEYS = ["language", "dateFormat", "timeFormat", "timeZone", "easSuppressReadReceipts"];

  // An answer {status, json} or {status, bytes}, or undefined when the model has no such path.
  model.handle = (method, path, json) => {
    const key = `${method} ${path}`;
    const [, passkey] = /^DELETE \/api\/auth\/passkeys\/([^/]+)$/.exec(key) ?? [];
    if (passkey !== undefined) {
      model.passkeys = model.passkeys.filter((p) => p.id !== decodeURIComponent(passkey));
      return { status: 200, json: { ok: true } };
    }
    const [, appPassword] = /^DELETE \/api\/auth\/app-passwords\/([^/]+)$/.exec(key) ?? [];
    if (appPassword !== undefined) {
      model.appPasswords = model.appPasswords.filter((p) => p.id !== decodeURIComponent(appPassword));
      return { status: 200, json: { ok: true } };
    }
    const [, session] = /^POST \/api\/me\/sessions\/([^/]+)\/revoke$/.exec(key) ?? [];
    if (session !== undefined && session !== "revoke-others") {
      model.sessions = model.sessions.filter((x) => x.id !== decodeURIComponent(session));
      return { status: 200, json: { ok: true } };
    }
    const [, deviceId, act] = /^(?:POST|DELETE) \/api\/mail\/devices\/([^/]+)(?:\/(allow|block|wipe))?$/.exec(key) ?? [];
    if (deviceId !== undefined) {
      const id = decodeURIComponent(deviceId);
      const device = model.devices.find((d) => d.deviceId === id);
      if (!device) return { status: 404, json: { message: "no such device" } };
      if (method === "DELETE") model.devices = model.devices.filter((d) => d !== device);
      else device.state = { allow: "allowed", block: "blocked", wipe: json?.accountOnly ? "accountWipePending" : "wipePending" }[act];
      return { status: 200, json: { ok: true } };
    }
    switch (key) {
      case "GET /api/me/sessions":
        return { status: 200, json: { sessions: model.sessions } };
      case "POST /api/me/sessions/revoke-others":
        model.sessions = model.sessions.filter((x) => x.current === true || x.isCurrent === true);
        return { status: 200, json: { ok: true } };
      case "GET /api/mail/devices":
        return { status: 200, json: model.devices };
      case "GET /api/mail/settings":
        return { status: 200, json: model.record };
      case "POST /api/auth/totp/setup":
        return { status: 200, json: { secretBase32: model.totp.secretBase32, qrSvg: model.totp.qrSvg } };
      case "POST /api/auth/totp/confirm":
        if (json?.secretBase32 !== model.totp.secretBase32 || json?.code !== model.totp.code) return { status: 400, json: { message: "wrong code" } };
        model.record = { ...model.record, mfa: { ...model.record.mfa, hasTotp: true } };
        return { status: 200, json: { ok: true } };
      case "POST /api/auth/step-up/password":
        return stepUp(json?.password === model.password && json?.purpose === "manage-security-factors");
      case "POST /api/auth/step-up/totp":
        return stepUp(json?.code === model.totp.code && typeof json?.purpose === "string");
      case "POST /api/auth/change-password":
        if (!spend(json?.stepUpToken)) return stepUpRequired;
        model.changedPassword = json.newPassword;
        return { status: 200, json: { ok: true } };
      case "GET /api/auth/passkeys":
        return { status: 200, json: model.passkeys };
      case "GET /api/auth/app-passwords":
        return { status: 200, json: { items: model.appPasswords } };
      case "POST /api/auth/app-passwords": {
        if (!spend(json?.stepUpToken)) return stepUpRequired;
        const id = `ap-${model.appPasswords.length + 1}-0000-aaaa`;
        model.appPasswords.push({ id, label: json.label, createdAtUtc: new Date().toISOString(), allowedCidrs: json.allowedCidrs, expiresInDays: json.expiresInDays });
        return { status: 200, json: { id, plainSecret: model.newAppPassword } };
      }
      case "GET /api/mail/settings/account":
        return { status: 200, json: model.account };
      case "PUT /api/mail/settings/account": {
        if ((json?.ifMatch ?? null) !== model.account.profileVersion) return { status: 412, json: { message: "profile version changed" } };
        for (const k of PROFILE_KEYS) if (typeof json[k] === "string") model.account[k] = json[k];
        model.account.profileVersion = `p${++model.versions}`;
        return { status: 200, json: { profileVersion: model.account.profileVersion } };
      }
      case "GET /api/mail/settings/preferences":
        return { status: 200, json: model.preferences };
      case "PUT /api/mail/settings/preferences":
        for (const k of PREFERENCE_KEYS) if (json && Object.hasOwn(json, k)) model.preferences[k] = json[k];
        return { status: 200, json: model.preferences };
      case "POST /api/mail/settings/rename-default-folders":
        model.renamedFolders.push(json?.language);
        return { status: 200, json: { renamed: 4 } };
      case "GET /api/mail/gdpr-export":
        return { status: 200, bytes: model.gdprExport, contentType: "application/zip" };
      default:
        return undefined;
    }
  };
  return model;
}
