// The collaboration fake's own-settings model, one per server: the account profile with
// its version (a PUT whose `ifMatch` is not the current version is refused with 412),
// the preferences, renaming the default folders, and the bytes of the GDPR export. A
// test reads and edits `model.account`, `model.preferences` and friends directly.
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
  };

  const PROFILE_KEYS = ["firstName", "lastName", "displayName", "initials", "phone", "mobile", "homePhone", "office", "city", "postalCode"];
  const PREFERENCE_KEYS = ["language", "dateFormat", "timeFormat", "timeZone", "easSuppressReadReceipts"];

  // An answer {status, json} or {status, bytes}, or undefined when the model has no such path.
  model.handle = (method, path, json) => {
    const key = `${method} ${path}`;
    switch (key) {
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
