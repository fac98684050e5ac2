// Graph manager: activation order, inactivation, clearing, and the Graphviz dump that the
// debug value HKLM "SOFTWARE\Debug\qvstream" "graphviz" switches on by naming a folder.
#include "qvstream/graph_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <new>
#include <unordered_set>

#include "platform/registry.h"
#include "platform/strings.h"
#include "qvstream/graph_error.h"
#include "qvutil/exception.h"

namespace qvstream {

namespace {
const char kSourceFile[] = "qvstream\\modules\\graph_manager.cpp";

// Numbers the dump files of every manager in this module; the first dump is 1.
std::atomic<uint32_t> g_dump_counter{0};

// Compares by address, in linear time. Callers that test a source rule out null first, and
// DumpGraphviz reaches this helper through its qualified name.
bool Contains(const std::vector<ElementPtr>& v, const Element* e) {
  for (const auto& x : v)
    if (x.get() == e) return true;
  return false;
}

// Depth-first walk towards the sources; e goes into out before whatever it reads from. path holds
// just the route from the start to e, so a loop is cut, while an element reached by two routes is
// added once per route. If D reads B and C and both read A, out becomes D, B, A, C, A, and callers
// must tolerate such repeats.
void Collect(const ElementPtr& e, std::vector<ElementPtr>& out, std::vector<Element*>& path) {
  out.push_back(e);
  path.push_back(e.get());
  std::vector<ElementPtr> sources;
  e->GetSources(sources);
  for (const auto& s : sources) {
    if (!s) continue;
    if (std::find(path.begin(), path.end(), s.get()) != path.end()) continue;
    Collect(s, out, path);
  }
  // Taking e off the route again lets a sibling branch visit it.
  path.pop_back();
}
}  // namespace

void GraphManager::CollectElements(const ElementPtr& element, std::vector<ElementPtr>& out) {
  if (!element) return;
  std::vector<Element*> path;
  Collect(element, out, path);
}

// Looks at direct sources alone, so it vouches for the whole upstream only when elements are
// activated in order, as ActivateList does. No sources gives true; a null source counts as not
// active.
bool GraphManager::IsGraphActive(const ElementPtr& element) {
  std::vector<ElementPtr> sources;
  element->GetSources(sources);
  for (const auto& s : sources)
    if (!s || s->GetActivationState() != 1) return false;
  return true;
}

// Walks from b back through its sources until it meets a. b is checked first, so an element counts
// as upstream of itself; Inactivate and Unregister rely on that to include the element they are
// given. seen ends loops and repeated visits, and a null on either side gives false.
bool IsUpstreamOf(const ElementPtr& a, const ElementPtr& b) {
  if (!a || !b) return false;
  std::vector<ElementPtr> pending{b};
  std::unordered_set<const Element*> seen{b.get()};
  while (!pending.empty()) {
    ElementPtr x = pending.back();
    pending.pop_back();
    if (x == a) return true;
    std::vector<ElementPtr> sources;
    x->GetSources(sources);
    for (auto& s : sources)
      if (s && seen.insert(s.get()).second) pending.push_back(s);
  }
  return false;
}

GraphManagerPtr GraphManager::CreateInstance() {
  return CreateNamedInstance("untitled", std::string());
}

GraphManagerPtr GraphManager::CreateNamedInstance(const std::string& name,
                                                  const std::string& description) {
  // The try also spans the string copies in the constructor, so running out of memory there
  // surfaces as BadAllocation too.
  try {
    return GraphManagerPtr(new detail::GraphManager(name, description));
  } catch (const std::bad_alloc&) {
    throw BadAllocation();
  }
}

namespace detail {

GraphManager::GraphManager(const std::string& name, const std::string& description)
    : name_(name), description_(description) {}

GraphManager::~GraphManager() {
  // Runs while elements_ is still filled. An exception leaving a destructor would end the program,
  // hence the catch.
  try {
    Inactivate();
  } catch (const std::exception&) {
  }
  // The elements may outlive us through other holders; their back-pointer must not dangle.
  for (auto& e : elements_)
    if (e->GetGraphManager() == this) e->SetGraphManager(nullptr);
}

// Keeps the links inside v as parallel arrays: consumers[k] reads from sources[k]. Each pass picks
// a source that no remaining link lists as a consumer, swaps it to pos and drops its links.
// Elements that feed nothing in v are not picked and end up behind the others. For v = {C, B, A},
// where C reads B and B reads A, the first pass picks A and swaps it with C, and the second finds
// B already in place: A, B, C.
void GraphManager::SortTopologically(std::vector<ElementPtr>& v) {
  std::vector<Element*> consumers, sources;
  for (const auto& x : v) {
    std::vector<ElementPtr> s0;
    x->GetSources(s0);
    for (const auto& s : s0) {
      if (s && Contains(v, s.get())) {
        consumers.push_back(x.get());
        sources.push_back(s.get());
      }
    }
  }
  size_t pos = 0;
  while (!sources.empty()) {
    // If no source qualifies, which takes a loop, i stays 0 and the first link decides. Each pass
    // removes at least the link it picked, so the outer loop ends even then.
    size_t i = 0;
    for (size_t k = 0; k < sources.size(); ++k) {
      if (std::find(consumers.begin(), consumers.end(), sources[k]) == consumers.end()) {
        i = k;
        break;
      }
    }
    Element* p = sources[i];
    size_t b = 0;
    while (b < v.size() && v[b].get() != p) ++b;
    if (b > pos && b < v.size()) std::swap(v[pos], v[b]);
    ++pos;
    size_t w = 0;
    for (size_t k = 0; k < sources.size(); ++k) {
      if (sources[k] == p) continue;
      // Both arrays are compacted in step, so an index still names one consumer and its source.
      sources[w] = sources[k];
      consumers[w] = consumers[k];
      ++w;
    }
    sources.resize(w);
    consumers.resize(w);
  }
}

void GraphManager::ActivateList(std::vector<ElementPtr> list) {
  SortTopologically(list);
  // Dumped before the first SafeActivate, so the picture exists even if an element below fails.
  DumpGraph();
  for (const auto& e : list) {
    // The sort has put sources from the list ahead of e, so this fails for a source outside the
    // list that is not active. Elements activated before the throw stay active.
    if (!IsGraphActive(e))
      throw GraphErrorException(
          "[GraphManager::Activate] Can't activate (possibly the upper stream element has not "
          "been activated.)",
          kSourceFile, __LINE__, e);
    e->SafeActivate();
  }
}

void GraphManager::Activate() {
  // activation_mutex_ is held for the whole run but elements_mutex_ just for the copy: DumpGraph
  // locks the latter again through GetElements, and a boost::mutex locked twice by one thread
  // deadlocks.
  boost::mutex::scoped_lock lock(activation_mutex_);
  std::vector<ElementPtr> copy;
  {
    boost::mutex::scoped_lock el(elements_mutex_);
    copy = elements_;
  }
  ActivateList(std::move(copy));
}

void GraphManager::Activate(const ElementPtr& element) {
  boost::mutex::scoped_lock lock(activation_mutex_);
  std::vector<ElementPtr> copy;
  {
    boost::mutex::scoped_lock el(elements_mutex_);
    copy = elements_;
  }
  std::vector<ElementPtr> upstream;
  CollectElements(element, upstream);
  std::vector<ElementPtr> reduced;
  // Filtering the registered list instead of using upstream directly drops its repeats and any
  // element not registered here. A null element leaves nothing to activate.
  for (auto& e : copy)
    if (Contains(upstream, e.get())) reduced.push_back(e);
  ActivateList(std::move(reduced));
}

void GraphManager::InactivateList(std::vector<ElementPtr> list) {
  // Sources are inactivated before their consumers, the same order as for activation.
  SortTopologically(list);
  for (const auto& e : list) e->SafeInactivate();
  DumpGraph();
}

void GraphManager::Inactivate() {
  // A mutex of its own, so this does not wait for an Activate in progress.
  boost::mutex::scoped_lock lock(inactivation_mutex_);
  std::vector<ElementPtr> copy;
  {
    boost::mutex::scoped_lock el(elements_mutex_);
    copy = elements_;
  }
  InactivateList(std::move(copy));
}

void GraphManager::Inactivate(const ElementPtr& element) {
  boost::mutex::scoped_lock lock(inactivation_mutex_);
  std::vector<ElementPtr> copy;
  {
    boost::mutex::scoped_lock el(elements_mutex_);
    copy = elements_;
  }
  std::vector<ElementPtr> downstream;
  // Selects the element and whatever reads from it, directly or not. In a chain where C reads B
  // and B reads A, inactivating B takes B and C and leaves A running.
  for (auto& x : copy)
    if (IsUpstreamOf(element, x)) downstream.push_back(x);
  InactivateList(std::move(downstream));
}

void GraphManager::Register(const ElementPtr& element) {
  boost::mutex::scoped_lock el(elements_mutex_);
  element->SetGraphManager(this);
  // An element that is already active is refused before it reaches elements_.
  if (element->GetActivationState() == 1)
    throw GraphErrorException("[GraphManager::Register] The element has been activated.",
                              kSourceFile, __LINE__, element);
  elements_.push_back(element);
}

// Removes the element together with its registered consumers, direct or not, since those could not
// run without it. The back-pointer is cleared only where it still names this manager, so one set
// by another manager survives.
void GraphManager::Unregister(const ElementPtr& element) {
  boost::mutex::scoped_lock el(elements_mutex_);
  std::vector<ElementPtr> kept;
  for (auto& x : elements_) {
    if (IsUpstreamOf(element, x)) {
      if (x->GetGraphManager() == this) x->SetGraphManager(nullptr);
    } else {
      kept.push_back(x);
    }
  }
  elements_.swap(kept);
}

void GraphManager::Clear() {
  boost::mutex::scoped_lock el(elements_mutex_);
  // A full pass of checks comes before any change, so a throw leaves the list and the
  // back-pointers as they were.
  for (auto& x : elements_)
    if (x->GetActivationState() == 1)
      throw GraphErrorException(
          "[GraphManager::Clear] The element has been activated. Clear() failed.", kSourceFile,
          __LINE__, x);
  for (auto& x : elements_)
    if (x->GetGraphManager() == this) x->SetGraphManager(nullptr);
  elements_.clear();
}

void GraphManager::GetElements(std::vector<ElementPtr>& elements) {
  elements.clear();
  {
    boost::mutex::scoped_lock el(elements_mutex_);
    elements = elements_;
  }
  // Sorts the caller's copy after the lock is released; elements_ itself keeps its order of
  // registration.
  SortTopologically(elements);
}

namespace {
// The folder must fit 520 bytes as UTF-16 (259 characters and the terminator), the limit the
// setting has always had; a longer value is ignored.
size_t Utf16Bytes(const std::string& s) {
  size_t units = 0;
  for (unsigned char c : s) {
    // Continuation bytes add nothing, and a lead byte from 0xF0 up counts as two units, a
    // surrogate pair. For "D:/é" the five bytes give 4 units, so the result is (4 + 1) * 2 = 10.
    if ((c & 0xC0) == 0x80) continue;
    units += (c >= 0xF0) ? 2 : 1;
  }
  return (units + 1) * 2;
}
}  // namespace

void GraphManager::DumpGraph() {
  auto folder = platform::registry::GetString(platform::registry::Root::LocalMachine,
                                              "SOFTWARE\\Debug\\qvstream", "graphviz");
  if (!folder || folder->empty() || Utf16Bytes(*folder) > 519) return;

  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string day = platform::Format("%s/%04d_%02d_%02d", folder->c_str(), local.tm_year + 1900,
                                     local.tm_mon + 1, local.tm_mday);
  // With an error code, a folder that cannot be created ends the dump quietly. A dump file that
  // cannot be opened is different: DumpGraphviz throws, and that passes through to whoever called
  // Activate or Inactivate.
  std::error_code ec;
  std::filesystem::create_directories(day, ec);
  if (ec || !std::filesystem::is_directory(day, ec)) return;

  // Process, manager and thread may all repeat between two dumps; the atomic counter is what keeps
  // their file names apart.
  uint32_t n = ++g_dump_counter;
  std::string file = platform::Format(
      "%s/0x%08x_0x%08" PRIxPTR "_0x%08x_%08x.dot", day.c_str(), static_cast<unsigned>(getpid()),
      reinterpret_cast<uintptr_t>(static_cast<qvstream::GraphManager*>(this)),
      static_cast<unsigned>(gettid()), n);
  qvutil::DumpGraphviz(*this, file);

  // Developers render a day's dumps with this script; it is written once per folder.
  std::string script = day + "/gen_png.sh";
  struct stat st {};
  if (::stat(script.c_str(), &st) != 0) {
    if (std::FILE* f = std::fopen(script.c_str(), "w")) {
      std::fputs("#!/bin/sh\n", f);
      std::fputs("for f in *.dot; do dot -Tpng \"$f\" > \"${f%.dot}.png\"; done\n", f);
      std::fclose(f);
      ::chmod(script.c_str(), 0755);
    }
  }
}

}  // namespace detail
}  // namespace qvstream

namespace qvutil {

namespace {
// Line feeds become the two characters backslash and n, so Graphviz shows several lines.
// Quotes and backslashes are escaped so any name keeps the file valid; inside a record label
// the field separators are escaped too, so a path with braces stays one field.
std::string LabelText(const std::string& s, bool record) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        // Dropped, so a CR LF pair gives one line break, not two.
        break;
      case '"':
      case '\\':
        out += '\\';
        out += c;
        break;
      case '{':
      case '}':
      case '|':
      case '<':
      case '>':
        if (record) out += '\\';
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Node and edge statements must spell an element's id identically, so both build it here from the
// address.
std::string NodeId(const void* p) {
  return platform::Format("0x%08" PRIxPTR, reinterpret_cast<uintptr_t>(p));
}

// Escapes angle brackets itself because the result goes into the record label as it is: "class
// Box<int>" becomes "Box\<int\>". Passing it through LabelText as well would escape the
// backslashes again.
std::string ClassName(const qvstream::Element& e) {
  std::string name = platform::TypeName(typeid(e));
  if (name.rfind("class ", 0) == 0) name.erase(0, 6);
  std::string out;
  for (char c : name) {
    if (c == '<' || c == '>') out += '\\';
    out += c;
  }
  return out;
}
}  // namespace

void DumpGraphviz(qvstream::GraphManager& manager, const std::string& file) {
  std::vector<qvstream::ElementPtr> elements;
  // Locks elements_mutex_, so no caller may hold it. The list comes back sorted, sources first.
  manager.GetElements(elements);
  std::FILE* f = std::fopen(file.c_str(), "w");
  if (!f)
    throw Exception(
        1, platform::Format("[DumpGraphviz] failed to open file for graph dump: %s", file.c_str()));
  std::fputs("digraph g {\n", f);
  std::fprintf(f, "  graph [ label=\"%s\\n%s\" ]\n", LabelText(manager.GetName(), false).c_str(),
               LabelText(manager.GetDescription(), false).c_str());
  std::fputs("  node [shape=\"box\"];\n", f);
  for (const auto& e : elements) {
    std::string cls = ClassName(*e);
    std::string name = e->GetName();
    // Appended rather than "{" + string: GCC's -O3 warns (-Wrestrict) on the latter.
    std::string label = "{";
    // The braces stack the fields, and empty ones are left out: name "R" with description "d" and
    // no info gives "{R | d }".
    label += name.empty() ? cls : LabelText(name, true);
    std::string description = e->GetDescription();
    if (!description.empty()) label += " | " + LabelText(description, true);
    std::string info = e->GetInfoText();
    if (!info.empty()) label += " | " + LabelText(info, true);
    label += " }";
    std::fprintf(f, "  \"%s\" [ shape = record, style = solid, URL=\"\\ref %s\", label=\"%s\"];\n",
                 NodeId(e.get()).c_str(), cls.c_str(), label.c_str());
  }
  // Edges run from source to consumer, the way data flows. Sources outside the list are skipped,
  // as Graphviz would otherwise invent a bare node for an undeclared id.
  for (const auto& x : elements) {
    std::vector<qvstream::ElementPtr> sources;
    x->GetSources(sources);
    for (const auto& s : sources)
      if (s && qvstream::Contains(elements, s.get()))
        std::fprintf(f, "  \"%s\" -> \"%s\";\n", NodeId(s.get()).c_str(), NodeId(x.get()).c_str());
  }
  std::fputs("}\n", f);
  std::fclose(f);
}

// manager must not be null, as it is dereferenced at once.
void DumpGraphviz(const qvstream::GraphManagerPtr& manager, const std::string& file) {
  DumpGraphviz(*manager, file);
}

}  // namespace qvutil
