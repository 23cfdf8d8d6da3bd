#pragma once

namespace fdi::cases {

// A live case: its body (ends normally to pass, throws CaseFailure to fail)
// and where it is written, so the harness points at the case's own source.
struct CaseSource {
  void (*body)();
  const char* file;
  int line;
};

extern const CaseSource psyche_download_appends_pending_commune;

}  // namespace fdi::cases
