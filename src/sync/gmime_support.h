// What the MIME reader and builder share of GMime: one-time set-up, owning handles
// for its reference-counted objects, and the parser options for received mail.
// Include only from .cpp files: GMime's headers stay out of the public ones.
#pragma once

#include <gmime/gmime.h>

#include <memory>

namespace bv {

// Initialises GMime once per process; safe from any thread.
void ensure_gmime();

struct GObjectUnref {
  void operator()(void* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GChars = std::unique_ptr<char, GFree>;

// Parser options for received mail: 8-bit header text that is not UTF-8 is read as
// Latin-1. Shared, never modified after set-up.
GMimeParserOptions* received_mail_options();

}  // namespace bv
