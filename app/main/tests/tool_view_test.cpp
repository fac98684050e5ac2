// Tool view button states against the job and the conversion.
#include <gtest/gtest.h>

#include "tv3app/tool_view_logic.h"

namespace tv3app {
namespace {

// Each row feeds one set of job facts to a fresh state and checks the two results. Queue refused
// and queue allowed differ only in the can-queue fact, which moves the queue button from off to on
// and leaves convert on.
TEST(AppToolView, QueueAndConvertFollowTheJob) {
  struct Case {
    const char* what;
    JobFacts job;
    bool convert, queue;
  };
  // plugin, engine, sources, targets, can queue, drop boxes, blocked
  const Case cases[] = {
      {"no engine, full job", {false, false, 1, 1, false, false, false}, true, true},
      {"no engine, no target", {false, false, 1, 0, false, false, false}, false, false},
      {"queue refused", {false, true, 1, 1, false, false, false}, true, false},
      {"queue allowed", {false, true, 1, 1, true, false, false}, true, true},
      {"drop boxes instead of targets", {false, true, 1, 0, true, true, false}, false, true},
      {"drop boxes blocked", {false, true, 1, 0, true, true, true}, false, false},
      {"no source", {false, true, 0, 1, true, true, false}, false, false},
      {"plug-in mode ignores the queue answer",
       {true, true, 1, 1, false, false, false},
       false,
       true},
  };
  for (const Case& c : cases) {
    // Names the failing row, since the expectations below are shared by the whole table.
    SCOPED_TRACE(c.what);
    ToolViewState s = InitialToolView(c.job.plugin_mode);
    OnListsChanged(&s, c.job);
    EXPECT_EQ(s.convert_item, c.convert);
    EXPECT_EQ(s.queue_button, c.queue);
  }
}

TEST(AppToolView, ConversionDisablesAndRestores) {
  struct Case {
    JobFacts job;
    // Only these two results vary with the job; the targets item and the commands come back in
    // every row.
    bool sources_after, queue_after;
  };
  // With an engine and no plug-in mode, the queue button returns only if queueing is allowed.
  // Plug-in mode keeps the sources item off even after the end.
  const Case cases[] = {
      {{false, true, 1, 1, false, false, false}, true, false},
      {{false, true, 1, 1, true, false, false}, true, true},
      {{true, true, 1, 1, false, false, false}, false, true},
      {{false, false, 1, 1, false, false, false}, true, true},
  };
  for (const Case& c : cases) {
    ToolViewState s = InitialToolView(c.job.plugin_mode);
    OnConversionStarted(&s);
    // One check covers all four flags, so a failure does not tell which one stayed on.
    EXPECT_FALSE(s.sources_item || s.targets_item || s.queue_button || s.commands_enabled);
    OnConversionEnded(&s, c.job);
    EXPECT_EQ(s.sources_item, c.sources_after);
    EXPECT_TRUE(s.targets_item);
    EXPECT_EQ(s.queue_button, c.queue_after);
    EXPECT_TRUE(s.commands_enabled);
  }
  EXPECT_EQ(InitialToolView(true).queue_caption, 61312u);
  EXPECT_EQ(InitialToolView(false).queue_caption, 61228u);
  EXPECT_FALSE(InitialToolView(true).sources_item);
}

}  // namespace
}  // namespace tv3app
