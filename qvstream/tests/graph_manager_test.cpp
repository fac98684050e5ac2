/*
 * Tests GraphManager with small Node elements that carry no data and only append "+name" or
 * "-name" to a shared log, which makes the order of activation visible. Links are set by hand in
 * each node's sources and point upstream; the manager learns them through GetSources(). The
 * sorting and collecting helpers are also called directly on a diamond and a cycle. The GraphDump
 * tests name an output folder in the registry, activate and inactivate a graph, and examine the
 * .dot files that appear.
 */
#include "qvstream/graph_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/registry.h"
#include "qvstream/graph_error.h"
#include "qvutil/exception.h"
#include "tv3test/support.h"

namespace {
using namespace qvstream;
namespace fs = std::filesystem;

// A node that records the order in which it is activated and inactivated.
struct Node : Element {
  Node(std::string n, std::vector<std::string>* l) : log(l) { SetName(n); }
  std::vector<ElementPtr> sources;
  // Not owned: the vector must outlive the node, since Inactivate() may still write to it while
  // the graph is torn down.
  std::vector<std::string>* log;
  bool fail = false;
  void GetSources(std::vector<ElementPtr>& s) override {
    // Appends and leaves earlier entries in place, so one vector can gather the sources of several
    // elements.
    s.insert(s.end(), sources.begin(), sources.end());
  }
  void Activate() override {
    // Throws before logging, so a failed activation leaves no "+" entry.
    if (fail) throw std::runtime_error("activate failed");
    log->push_back("+" + GetName());
  }
  void Inactivate() override { log->push_back("-" + GetName()); }
};
using NodePtr = boost::intrusive_ptr<Node>;

// reader <- parser <- decoder, registered in the given order.
struct Chain {
  // Declared first so that it is destroyed last. gm is declared last and goes first; its
  // destructor inactivates nodes that are still active, and they write to this log.
  std::vector<std::string> log;
  NodePtr reader{new Node("reader", &log)}, parser{new Node("parser", &log)},
      decoder{new Node("decoder", &log)};
  GraphManagerPtr gm = GraphManager::CreateInstance();
  Chain() {
    // Only direct sources are listed; that decoder depends on reader follows from parser.
    parser->sources = {reader};
    decoder->sources = {parser};
  }
  void RegisterAll(const std::vector<NodePtr>& order) {
    for (auto& n : order) gm->Register(n);
  }
};

std::vector<std::string> Names(const std::vector<ElementPtr>& v) {
  std::vector<std::string> out;
  for (auto& e : v) out.push_back(e->GetName());
  return out;
}
}  // namespace

TEST(GraphManager, ActivatesSourcesFirstWhateverTheRegistrationOrder) {
  Chain c;
  // Registered in reverse, so the order seen below can only come from sorting by sources.
  c.RegisterAll({c.decoder, c.parser, c.reader});
  c.gm->Activate();
  EXPECT_EQ(c.log, (std::vector<std::string>{"+reader", "+parser", "+decoder"}));
  std::vector<ElementPtr> els;
  c.gm->GetElements(els);
  EXPECT_EQ(Names(els), (std::vector<std::string>{"reader", "parser", "decoder"}));
  c.log.clear();
  // Inactivation also runs from the source down, not in the reverse of the activation order.
  c.gm->Inactivate();
  EXPECT_EQ(c.log, (std::vector<std::string>{"-reader", "-parser", "-decoder"}));
  EXPECT_EQ(c.reader->GetGraphManager(), c.gm.get());
}

TEST(GraphManager, PartialActivateAndInactivate) {
  Chain c;
  c.RegisterAll({c.decoder, c.parser, c.reader});
  // Activates parser and what it pulls from; decoder is downstream and stays off. The plain
  // Activate() that follows starts the rest and accepts the two nodes that are already active.
  c.gm->Activate(c.parser);
  EXPECT_TRUE(c.reader->IsActive());
  EXPECT_TRUE(c.parser->IsActive());
  EXPECT_FALSE(c.decoder->IsActive());
  c.gm->Activate();
  EXPECT_TRUE(c.decoder->IsActive());
  // Inactivating the first element takes everything downstream with it.
  c.gm->Inactivate(c.reader);
  EXPECT_FALSE(c.reader->IsActive() || c.parser->IsActive() || c.decoder->IsActive());
  // Inactivating the middle one leaves its source running.
  c.gm->Activate();
  c.gm->Inactivate(c.parser);
  EXPECT_TRUE(c.reader->IsActive());
  EXPECT_FALSE(c.parser->IsActive() || c.decoder->IsActive());
}

TEST(GraphManager, UnregisterTakesDependentsAlong) {
  Chain c;
  c.RegisterAll({c.reader, c.parser, c.decoder});
  // Has no link to the chain, so it must stay when reader goes. parser and decoder are removed
  // because they depend on reader, directly or through one another.
  NodePtr other(new Node("other", &c.log));
  c.gm->Register(other);
  c.gm->Unregister(c.reader);
  std::vector<ElementPtr> els;
  c.gm->GetElements(els);
  EXPECT_EQ(Names(els), (std::vector<std::string>{"other"}));
  c.gm->Unregister(c.parser);  // no longer registered: nothing changes
  // els still holds one entry from the earlier call, so a size of 1 also shows that GetElements()
  // replaces the contents and does not append.
  c.gm->GetElements(els);
  EXPECT_EQ(els.size(), 1u);
}

TEST(GraphManager, ActiveElementsBlockRegisterAndClear) {
  Chain c;
  c.RegisterAll({c.reader, c.parser});
  c.gm->Activate();
  try {
    c.gm->Clear();
    FAIL() << "Clear with an active element must throw";
  } catch (const GraphErrorException& e) {
    EXPECT_EQ(e.GetMessage(),
              "[GraphManager::Clear] The element has been activated. Clear() failed.");
    EXPECT_EQ(e.GetElement(), ElementPtr(c.reader));
  }
  std::vector<ElementPtr> els;
  // The refused Clear() must leave the registrations untouched, so both elements are still listed.
  c.gm->GetElements(els);
  EXPECT_EQ(els.size(), 2u);

  GraphManagerPtr other = GraphManager::CreateInstance();
  try {
    // The reader is active under a different manager, and that alone is enough for a refusal. The
    // refused element must not end up in this manager's list either.
    other->Register(c.reader);
    FAIL() << "Register of an active element must throw";
  } catch (const GraphErrorException& e) {
    EXPECT_EQ(e.GetMessage(), "[GraphManager::Register] The element has been activated.");
  }
  other->GetElements(els);
  EXPECT_TRUE(els.empty());

  c.gm->Inactivate();
  c.gm->Clear();
  c.gm->GetElements(els);
  EXPECT_TRUE(els.empty());
}

TEST(GraphManager, UnregisteredSourceMustAlreadyBeActive) {
  Chain c;
  c.RegisterAll({c.parser, c.decoder});  // the reader is never registered
  try {
    c.gm->Activate();
    FAIL() << "activating over an inactive unregistered source must throw";
  } catch (const GraphErrorException& e) {
    EXPECT_EQ(e.GetMessage(),
              "[GraphManager::Activate] Can't activate (possibly the upper stream element has not "
              "been activated.)");
    // The exception names the element that could not start, parser, and not the inactive reader
    // that is the cause.
    EXPECT_EQ(e.GetElement(), ElementPtr(c.parser));
    EXPECT_NE(std::string(e.what()).find("qvstream\\modules\\graph_manager.cpp("),
              std::string::npos);
  }
  EXPECT_FALSE(c.parser->IsActive());
  // The manager does not activate a source that was never registered; it only requires it to be
  // running. The test therefore starts and stops reader itself.
  c.reader->SafeActivate();
  c.gm->Activate();
  EXPECT_TRUE(c.decoder->IsActive());
  c.reader->SafeInactivate();
}

TEST(GraphManager, ActivationErrorPassesThroughAndKeepsEarlierElementsActive) {
  Chain c;
  c.RegisterAll({c.reader, c.parser, c.decoder});
  c.decoder->fail = true;
  // The node's own exception type arrives unwrapped and nothing is rolled back: reader and parser
  // stay on until they are inactivated or the manager is destroyed.
  EXPECT_THROW(c.gm->Activate(), std::runtime_error);
  EXPECT_TRUE(c.reader->IsActive());
  EXPECT_TRUE(c.parser->IsActive());
  EXPECT_FALSE(c.decoder->IsActive());
}

TEST(GraphManager, DestructorInactivatesAndClearsBackPointers) {
  std::vector<std::string> log;
  NodePtr a(new Node("a", &log));
  {
    GraphManagerPtr gm = GraphManager::CreateNamedInstance("n", "d");
    EXPECT_EQ(gm->GetName(), "n");
    EXPECT_EQ(gm->GetDescription(), "d");
    gm->Register(a);
    // The manager's only reference ends with this scope while the node lives on, so a back pointer
    // left in place would dangle.
    gm->Activate();
  }
  EXPECT_FALSE(a->IsActive());
  EXPECT_EQ(a->GetGraphManager(), nullptr);
  EXPECT_EQ(GraphManager::CreateInstance()->GetName(), "untitled");
}

TEST(GraphManager, SortsCyclesAndDiamonds) {
  std::vector<std::string> log;
  NodePtr a(new Node("a", &log)), b(new Node("b", &log)), c(new Node("c", &log)),
      d(new Node("d", &log));
  // Diamond: d pulls from b and c, both pull from a.
  b->sources = {a};
  c->sources = {a};
  d->sources = {b, c};
  // The input is in reverse order. b and c have no order between them, so only the first and last
  // places are fixed and checked.
  std::vector<ElementPtr> v{d, c, b, a};
  detail::GraphManager::SortTopologically(v);
  EXPECT_EQ(v.front(), ElementPtr(a));
  EXPECT_EQ(v.back(), ElementPtr(d));
  std::vector<ElementPtr> all;
  // The walk is depth first from d and lists an element once for each path: a is reached through b
  // and again through c.
  GraphManager::CollectElements(d, all);
  EXPECT_EQ(Names(all), (std::vector<std::string>{"d", "b", "a", "c", "a"}));
  EXPECT_TRUE(IsUpstreamOf(a, d));
  // An element counts as upstream of itself.
  EXPECT_TRUE(IsUpstreamOf(d, d));
  EXPECT_FALSE(IsUpstreamOf(d, a));

  // Cycle a -> b -> a: sorting ends, collecting and the upstream test do not recurse forever.
  a->sources = {b};
  // A cycle has no valid order, so only the number of elements is checked.
  std::vector<ElementPtr> cyc{b, a, c};
  detail::GraphManager::SortTopologically(cyc);
  EXPECT_EQ(cyc.size(), 3u);
  all.clear();
  GraphManager::CollectElements(a, all);
  // The walk goes from a to b and stops where b leads back to a.
  EXPECT_EQ(Names(all), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(IsUpstreamOf(a, b));
  // d is not part of the cycle, so the search cannot end by finding it and has to stop on its own.
  EXPECT_FALSE(IsUpstreamOf(d, a));
  a->sources.clear();  // break the cycle so the nodes can be freed
}

namespace {
// Searches recursively because dumps land in a dated subfolder. Directory order is unspecified, so
// callers must not assume which dump comes first. A missing root gives an empty list.
std::vector<fs::path> DotFiles(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::exists(root)) return out;
  for (auto& e : fs::recursive_directory_iterator(root, ec))
    if (e.path().extension() == ".dot") out.push_back(e.path());
  return out;
}
}  // namespace

TEST(GraphDump, OffWithoutTheRegistryValue) {
  tv3test::ScopedRegistry registry;
  tv3test::TempDir dir;
  Chain c;
  c.RegisterAll({c.reader, c.parser, c.decoder});
  c.gm->Activate();
  c.gm->Inactivate();
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // A value too long for the folder buffer also leaves the dump off.
  std::string long_folder = dir.path() + "/" + std::string(300, 'x');
  platform::registry::SetString(platform::registry::Root::LocalMachine, "SOFTWARE\\Debug\\qvstream",
                                "graphviz", long_folder);
  // The overlong folder lies below dir, so a dump written there would leave an entry in dir.
  c.gm->Activate();
  EXPECT_TRUE(fs::is_empty(dir.path()));
  c.gm->Inactivate();
}

TEST(GraphDump, WritesDotThatGraphvizAccepts) {
  tv3test::ScopedRegistry registry;
  tv3test::TempDir dir;
  // The key is spelled in a different letter case than in the test above. Registry key names are
  // case-insensitive, so the dump must still find the value.
  ASSERT_TRUE(platform::registry::SetString(platform::registry::Root::LocalMachine,
                                            "software\\debug\\QVSTREAM", "graphviz", dir.path()));
  std::vector<std::string> log;
  NodePtr reader(new Node("reader", &log)), parser(new Node("", &log));
  // Braces, bars and angle brackets structure a dot record label, and a bare quote would end the
  // string, so the dump has to escape them for dot to parse the file.
  reader->SetDescription("Read data stream from\n/media/{odd} \"name\"|<x>.ts");
  parser->sources = {reader};
  GraphManagerPtr gm = GraphManager::CreateNamedInstance("import \"graph\"", "line one\nline two");
  gm->Register(parser);
  gm->Register(reader);
  gm->Activate();
  gm->Inactivate();

  auto files = DotFiles(dir.path());
  ASSERT_EQ(files.size(), 2u);  // one dump on activation, one on inactivation
  fs::path day = files[0].parent_path();
  EXPECT_EQ(day.parent_path(), fs::path(dir.path()));
  EXPECT_EQ(day.filename().string().size(), 10u);  // yyyy_mm_dd
  EXPECT_TRUE(fs::exists(day / "gen_png.sh"));
  std::string name = files[0].filename().string();
  // With position 0, rfind() can match only at the start, so this is a starts-with test.
  EXPECT_EQ(name.rfind("0x", 0), 0u) << name;

  for (auto& f : files) {
    std::string text;
    {
      std::ifstream in(f);
      std::stringstream ss;
      ss << in.rdbuf();
      text = ss.str();
    }
    EXPECT_EQ(text.rfind("digraph g {\n", 0), 0u);
    // Name and description are joined by an escaped newline. A quote becomes a backslash and a
    // quote, and a real line break becomes a backslash and an n, so the label stays on one line of
    // the file.
    EXPECT_NE(text.find("graph [ label=\"import \\\"graph\\\"\\nline one\\nline two\" ]"),
              std::string::npos)
        << text;
    // The unnamed node shows its class name; the edge points downstream.
    EXPECT_NE(text.find("label=\"{(anonymous namespace)::Node }\""), std::string::npos) << text;
    EXPECT_NE(text.find("\" -> \""), std::string::npos);
    std::string out, err;
    // Needs the Graphviz dot tool. Without an output option it writes the SVG to standard output,
    // captured in out, and the exit code shows whether the syntax was accepted.
    EXPECT_EQ(tv3test::Run({"dot", "-Tsvg", f.string()}, &out, &err), 0) << err << "\n" << text;
    EXPECT_NE(out.find("<svg"), std::string::npos);
  }
}

TEST(GraphDump, UnopenableFileIsACodedError) {
  tv3test::TempDir dir;
  GraphManagerPtr gm = GraphManager::CreateInstance();
  std::string file = dir.path() + "/missing/folder/x.dot";
  try {
    // Called directly, with no registry value involved. The parent folders do not exist and
    // opening a file does not create them, so the open fails.
    qvutil::DumpGraphviz(gm, file);
    FAIL();
  } catch (const qvutil::Exception& e) {
    EXPECT_EQ(e.GetErrorCode(), 1);
    EXPECT_EQ(std::string(e.what()), "[DumpGraphviz] failed to open file for graph dump: " + file);
  }
}
