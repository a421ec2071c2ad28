#include "sync/einvoice.h"

namespace bv {

Json zugferd_invoice_json(const ZugferdInvoice& invoice) {
  Json lines = Json::array();
  for (const ZugferdLineItem& line : invoice.lines) {
    Json l = Json::object();
    l["name"] = line.name;
    l["quantity"] = line.quantity;
    l["netTotal"] = line.net_total;
    lines.push_back(std::move(l));
  }
  Json j = Json::object();
  j["format"] = invoice.format;
  j["invoiceNumber"] = invoice.invoice_number;
  j["issueDate"] = invoice.issue_date;
  j["dueDate"] = json_or_null(invoice.due_date);
  j["sellerName"] = invoice.seller_name;
  j["buyerName"] = invoice.buyer_name;
  j["currency"] = invoice.currency;
  j["netTotal"] = invoice.net_total;
  j["taxTotal"] = invoice.tax_total;
  j["grossTotal"] = invoice.gross_total;
  j["iban"] = json_or_null(invoice.iban);
  j["lines"] = std::move(lines);
  return j;
}

std::string zugferd_invoice_to_json(const ZugferdInvoice& invoice) { return json_to_text(zugferd_invoice_json(invoice)); }

}  // namespace bv
