#include "mail_crypto/crypto_info.h"

namespace bv {

Json crypto_info_json(const CryptoMessageInfo& info) {
  Json j = Json::object();
  j["protocol"] = info.protocol;
  j["signed"] = info.signed_;
  j["signatureStatus"] = info.signature_status;
  j["encrypted"] = info.encrypted;
  j["decrypted"] = info.decrypted;
  j["signerEmail"] = json_or_null(info.signer_email);
  j["signerName"] = json_or_null(info.signer_name);
  j["fingerprint"] = json_or_null(info.fingerprint);
  j["detail"] = json_or_null(info.detail);
  j["blockRemoteImages"] = info.block_remote_images;
  return j;
}

std::string crypto_info_to_json(const CryptoMessageInfo& info) { return json_to_text(crypto_info_json(info)); }

}  // namespace bv
