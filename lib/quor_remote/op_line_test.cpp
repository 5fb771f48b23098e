// The activity line of each kind of tool call.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quor_remote/job.hpp"
#include "quor_remote/test_util.hpp"

namespace quor_remote {
namespace {

std::string line_of(std::string_view fields) {
  std::string text = std::string(R"({"id":1,)") + std::string(fields) + "}";
  auto job = read_job(test_util::parse(text));
  EXPECT_TRUE(job) << text << ": " << (job ? "" : job.error().message());
  return job ? job->op.line() : "";
}

TEST(OpLine, EveryRow) {
  struct Case {
    std::string fields;
    std::string line;
  } cases[] = {
      {R"("op":"read","path":"src/main.rs","max_bytes":10)", "읽기 src/main.rs"},
      {R"("op":"read_bytes","path":"img.png","offset":0)", "읽기 img.png"},
      {R"("op":"search","pattern":"TODO","path":"src","per_file":1,"max_lines":1)", "검색 `TODO` (src)"},
      {R"("op":"find_name","name":"Makefile","max":1)", "파일 찾기 Makefile"},
      {R"("op":"glob","pattern":"**/*.ts","path":"web","hidden":false,"max":1)", "파일 찾기 `**/*.ts` (web)"},
      {R"("op":"list","path":"docs","max":1)", "폴더 보기 docs"},
      {R"("op":"dot_scan","max":1)", "저장소 설정 폴더 확인"},
      {R"("op":"line","path":"a.c","line":42)", "근거 확인 a.c:42"},
      {R"("op":"commits","hashes":["abc","def0"])", "커밋 번호 확인 abc, def0"},
      {R"("op":"commits","hashes":[])", "커밋 번호 확인 "},
      {R"("op":"exec","cmd":"ls -la","timeout_s":1,"approved":false,"run_id":1)", "명령 ls -la"},
      {R"("op":"exec","cmd":"ls","timeout_s":1,"approved":true,"run_id":1)", "명령(승인됨) ls"},
      {R"("op":"exec","cmd":"npm run dev","timeout_s":1,"approved":false,"run_id":1,"background":true)",
       "백그라운드 명령 npm run dev"},
      {R"("op":"exec","cmd":"ls","timeout_s":1,"approved":true,"run_id":1,"background":true)",
       "백그라운드 명령(승인됨) ls"},
      {R"("op":"bg_read","conv":1,"bg":3,"max_bytes":1)", "백그라운드 bg-3 출력 읽기"},
      {R"("op":"bg_list","conv":1)", "백그라운드 명령 목록"},
      {R"("op":"prepare_out","run_id":1)", "내보내기 폴더 준비"},
      {R"("op":"list_out","run_id":1)", "만든 파일 목록"},
      {R"("op":"fetch_out","run_id":1,"name":"out.csv","max_bytes":1)", "만든 파일 보내기 out.csv"},
      {R"("op":"clear_out","run_id":1)", "내보내기 폴더 정리"},
      {R"("op":"set_mode","mode":"read_only")", "실행 권한을 '읽기 전용'으로 내림"},
      {R"("op":"raise_mode","mode":"auto","by":"김철수")", "김철수 님이 실행 권한을 '전체 자동 실행'으로 올리자고 요청"},
      {R"("op":"notice","text":"점검 중입니다")", "점검 중입니다"},
      {R"("op":"cancel","run_id":-3)", "실행 -3 의 명령 중지"},
      {R"("op":"browser","action":{"action":"back"},"approved":false,"allow":[],"run_id":1)", "브라우저 뒤로"},
      {R"("op":"browser","action":{"action":"click","ref":"e7"},"approved":true,"allow":[],"run_id":1)",
       "브라우저 누르기 e7(승인됨)"},
      {R"("op":"browser","action":{"action":"zoom"},"approved":false,"allow":[],"run_id":1)", "브라우저"},
      {R"("op":"browser_install","run_id":1)", "브라우저 받아 설치"},
      {R"("op":"fetch","url":"https://a.example/x","format":"","timeout_s":1,"hosts":[],"extra":[],"run_id":1)",
       "웹 가져오기 https://a.example/x"},
      {R"("op":"write","path":"a.txt","content":"x\ny\n","append":true,"approved":true,"run_id":1)",
       "파일 이어 쓰기 a.txt (2줄)"},
      {R"("op":"write","path":"a.txt","content":"","approved":true,"run_id":1)", "파일 쓰기 a.txt (0줄)"},
      {R"("op":"write","path":"a.txt","content":"a\nb","approved":true,"run_id":1)", "파일 쓰기 a.txt (2줄)"},
      {R"("op":"edit","path":"m.go","old":"a","new":"b","all":false,"approved":true,"run_id":1)",
       "파일 고치기 m.go"},
      {R"("op":"perm","set":{"rules":[["shell","git *","allow"],["read","*","ask"]],
          "saved":[["edit","*","allow"]]})",
       "권한 규칙 2개, 계속 허용 1개 받음"},
      {R"("op":"perm","set":{})", "권한 규칙 0개, 계속 허용 0개 받음"},
      {R"("op":"snapshot","act":{"do":"track"})", "스냅숏 기록"},
      {R"("op":"snapshot","act":{"do":"files","from":"a","to":"b"})", "스냅숏 사이 바뀐 파일"},
      {R"("op":"snapshot","act":{"do":"diff","from":"a","to":"b","paths":["x","y","z"]})", "스냅숏 비교 3개"},
      {R"("op":"snapshot","act":{"do":"patch","from":"a","to":"b","path":"src/a.rs"})", "스냅숏 변경 내용 src/a.rs"},
      {R"("op":"snapshot","act":{"do":"restore","files":[["a","T1"],["b","T2"]]})", "파일 2개 되돌리기"},
      {R"("op":"snapshot","act":{"do":"undo","apply":true,"overwrite":false,
          "plan":{"trees":["T1"],"spans":[],"items":[{"file":"a","to":0},{"file":"b","to":0},["c",0]]}})",
       "파일 3개 되돌리기"},
      {R"("op":"snapshot","act":{"do":"undo","apply":false,"overwrite":true,
          "plan":{"trees":["T1"],"spans":[],"items":[{"file":"a","to":0}]}})",
       "되돌리기 전 확인"},
      {R"("op":"upload","namespace_id":1,"run_id":1)", "이 폴더의 분석용 사본을 서버에 업로드"},
      {R"("op":"upload_plan")", "이 폴더에서 올릴 파일 목록 만들기"},
  };
  for (const auto& c : cases) EXPECT_EQ(line_of(c.fields), c.line) << c.fields;
}

TEST(OpLine, FieldsAreShownWholeButCleaned) {
  // Hidden characters from the server become visible escapes; nothing is cut.
  EXPECT_EQ(line_of(R"("op":"notice","text":"a\u001b[31mb")"), "a\\u{001B}[31mb");
  EXPECT_EQ(line_of(R"("op":"read","path":"evil\u202Etxt.exe","max_bytes":1)"), "읽기 evil\\u{202E}txt.exe");
  EXPECT_EQ(line_of(R"("op":"exec","cmd":"echo a\r\nb","timeout_s":1,"approved":false,"run_id":1)"),
            "명령 echo a\\u{000D}\nb");
  EXPECT_EQ(line_of(R"("op":"raise_mode","mode":"ask","by":"\u200B")"),
            "\\u{200B} 님이 실행 권한을 '실행 전 승인'으로 올리자고 요청");
  std::string long_path(5000, 'p');
  EXPECT_EQ(line_of(R"("op":"edit","old":"","new":"","all":true,"approved":true,"run_id":1,"path":")" + long_path +
                    "\""),
            "파일 고치기 " + long_path);
  // The browser action's own line is cleaned by the call's line too.
  EXPECT_EQ(line_of(R"("op":"browser","action":{"action":"open","url":"https://a.example/\u0007"},)"
                    R"("approved":false,"allow":[],"run_id":1)"),
            "브라우저 열기 https://a.example/\\u{0007}");
}

}  // namespace
}  // namespace quor_remote
