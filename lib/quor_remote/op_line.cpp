// The one Korean activity line of a tool call.
#include <nlohmann/json.hpp>

#include "quor_remote/browser_line.hpp"
#include "quor_remote/job.hpp"
#include "quor_remote/text.hpp"

namespace quor_remote {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

std::string snapshot_line(const SnapAct& act) {
  return std::visit(
      Overload{
          [](const SnapAct::Track&) -> std::string { return "스냅숏 기록"; },
          [](const SnapAct::Files&) -> std::string { return "스냅숏 사이 바뀐 파일"; },
          [](const SnapAct::Diff& d) { return "스냅숏 비교 " + std::to_string(d.paths.size()) + "개"; },
          [](const SnapAct::Patch& p) { return "스냅숏 변경 내용 " + p.path; },
          [](const SnapAct::Restore& r) { return "파일 " + std::to_string(r.files.size()) + "개 되돌리기"; },
          [](const SnapAct::Undo& u) -> std::string {
            if (!u.apply) return "되돌리기 전 확인";
            return "파일 " + std::to_string(u.plan.items.size()) + "개 되돌리기";
          },
      },
      act.kind);
}

std::string raw_line(const Op& op) {
  using S = std::string;
  return std::visit(
      Overload{
          [](const Op::Read& o) { return "읽기 " + o.path; },
          [](const Op::ReadBytes& o) { return "읽기 " + o.path; },
          [](const Op::Search& o) { return "검색 `" + o.pattern + "` (" + o.path + ")"; },
          [](const Op::FindName& o) { return "파일 찾기 " + o.name; },
          [](const Op::Glob& o) { return "파일 찾기 `" + o.pattern + "` (" + o.path + ")"; },
          [](const Op::List& o) { return "폴더 보기 " + o.path; },
          [](const Op::DotScan&) -> S { return "저장소 설정 폴더 확인"; },
          [](const Op::Line& o) { return "근거 확인 " + o.path + ":" + std::to_string(o.line); },
          [](const Op::Commits& o) {
            S out = "커밋 번호 확인 ";
            for (std::size_t i = 0; i < o.hashes.size(); ++i) {
              if (i) out += ", ";
              out += o.hashes[i];
            }
            return out;
          },
          [](const Op::Exec& o) {
            return S(o.background ? "백그라운드 " : "") + (o.approved ? "명령(승인됨) " : "명령 ") + o.cmd;
          },
          [](const Op::BgRead& o) { return "백그라운드 bg-" + std::to_string(o.bg) + " 출력 읽기"; },
          [](const Op::BgList&) -> S { return "백그라운드 명령 목록"; },
          [](const Op::PrepareOut&) -> S { return "내보내기 폴더 준비"; },
          [](const Op::ListOut&) -> S { return "만든 파일 목록"; },
          [](const Op::FetchOut& o) { return "만든 파일 보내기 " + o.name; },
          [](const Op::ClearOut&) -> S { return "내보내기 폴더 정리"; },
          [](const Op::SetMode& o) { return "실행 권한을 " + o.mode.quoted_ro() + " 내림"; },
          [](const Op::RaiseMode& o) { return o.by + " 님이 실행 권한을 " + o.mode.quoted_ro() + " 올리자고 요청"; },
          [](const Op::Notice& o) { return o.text; },
          [](const Op::Cancel& o) { return "실행 " + std::to_string(o.run_id) + " 의 명령 중지"; },
          [](const Op::Browser& o) {
            S line = browser_line(o.action.get());
            if (o.approved) line += "(승인됨)";
            return line;
          },
          [](const Op::BrowserInstall&) -> S { return "브라우저 받아 설치"; },
          [](const Op::Fetch& o) { return "웹 가져오기 " + o.url; },
          [](const Op::Write& o) {
            return S("파일 ") + (o.append ? "이어 쓰기 " : "쓰기 ") + o.path + " (" +
                   std::to_string(count_lines(o.content)) + "줄)";
          },
          [](const Op::Edit& o) { return "파일 고치기 " + o.path; },
          [](const Op::Perm& o) {
            return "권한 규칙 " + std::to_string(o.set.rules.size()) + "개, 계속 허용 " +
                   std::to_string(o.set.saved.size()) + "개 받음";
          },
          [](const Op::Snapshot& o) { return snapshot_line(o.act); },
          [](const Op::Upload&) -> S { return "이 폴더의 분석용 사본을 서버에 업로드"; },
          [](const Op::UploadPlan&) -> S { return "이 폴더에서 올릴 파일 목록 만들기"; },
      },
      op.kind);
}

}  // namespace

std::string Op::line() const { return visible(raw_line(*this)); }

}  // namespace quor_remote
