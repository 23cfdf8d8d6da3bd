#pragma once

namespace fdi::cases {

// A live case: its body (ends normally to pass, throws CaseFailure to fail)
// and where it is written, so the harness points at the case's own source.
struct CaseSource {
  void (*body)();
  const char* file;
  int line;
};

extern const CaseSource psyche_download_appends_both_pending_when_both_exist;
extern const CaseSource psyche_download_appends_pending_commune;
extern const CaseSource scan_emits_file_drop_event;
extern const CaseSource signoff_listener_exits_zero;
extern const CaseSource stale_signoff_md_does_not_kill_fresh_live_start;

}  // namespace fdi::cases
