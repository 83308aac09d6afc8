// docs/support.md against the programs' own lists: every check and fault code has its row, no
// row names an unknown one, and the advice texts are quoted as the programs print them.

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "check_ids.h"
#include "plovane/common/file_io.h"
#include "plovane/host/diagnosis/app_view.h"
#include "plovane/host/diagnosis/framed_probe.h"
#include "plovane/host/diagnosis/host_diagnosis.h"
#include "plovane/manifest/manifest_check.h"

namespace plovane::doctor {
namespace {

TEST(SupportPage, ListsExactlyTheProgramsCodesAndQuotesTheirAdvice) {
  auto page = readWholeFile(std::string(PLOVANE_SOURCE_DIR) + "/docs/support.md");
  ASSERT_TRUE(page);
  std::set<std::string> listed;
  const std::regex row(R"(^\| `([a-z-]+)` \|)", std::regex::multiline);
  for (auto it = std::sregex_iterator(page->begin(), page->end(), row); it != std::sregex_iterator(); ++it)
    listed.insert((*it)[1]);

  std::set<std::string> known;
  for (auto id : kDesktopCheckIds) known.emplace(id);
  for (auto id : kUpdateCheckIds) known.emplace(id);
  for (int fault = 0; fault <= static_cast<int>(manifest::Fault::hostNoAnswer); ++fault)
    known.emplace(manifest::faultCode(static_cast<manifest::Fault>(fault)));
  EXPECT_EQ(listed, known);

  host::diagnosis::FramedOutcome otherProgram;
  otherProgram.end = host::diagnosis::FramedEnd::httpAnswer;
  for (const std::string& advice : {std::string(host::diagnosis::kTokenRefusedExplanation),
                                    host::diagnosis::otherProgramAdvice(otherProgram),
                                    std::string(host::diagnosis::kSilentPortAdvice)})
    EXPECT_NE(page->find("\"" + advice + "\""), std::string::npos) << advice;
  // Why nothing would start: each text quoted once, as the tools print it.
  std::string flowing = *page;
  for (char& c : flowing)
    if (c == '\n') c = ' ';
  for (const char* text : host::diagnosis::kApplicationFaultTexts)
    EXPECT_NE(flowing.find("\"" + std::string(text) + "\""), std::string::npos) << text;
}

}  // namespace
}  // namespace plovane::doctor
