// The graph manager owns the elements of one processing graph: it activates them sources
// first, inactivates them, forgets them, and (when the "graphviz" debug value names a folder)
// writes each graph it activates or inactivates as a Graphviz file.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <string>
#include <vector>

#include "qvstream/element.h"

namespace qvstream {

class GraphManager;
using GraphManagerPtr = boost::intrusive_ptr<GraphManager>;

class GraphManager : public virtual Object {
 public:
  static GraphManagerPtr CreateInstance();
  static GraphManagerPtr CreateNamedInstance(const std::string& name,
                                             const std::string& description);

  // Activates every registered element, sources before the elements that pull from them.
  virtual void Activate() = 0;
  // Activates the element and the registered elements upstream of it.
  virtual void Activate(const ElementPtr& element) = 0;
  virtual void Inactivate() = 0;
  // Inactivates the element and the registered elements downstream of it.
  virtual void Inactivate(const ElementPtr& element) = 0;
  virtual void Register(const ElementPtr& element) = 0;
  // Removes the element and every registered element that depends on it.
  virtual void Unregister(const ElementPtr& element) = 0;
  virtual void Clear() = 0;
  // The registered elements, sources first.
  virtual void GetElements(std::vector<ElementPtr>& elements) = 0;
  virtual std::string GetName() const = 0;
  virtual std::string GetDescription() const = 0;

  // The element followed, depth first, by everything reached through GetSources from it.
  // Diamonds give repeats; an element already on the current path is not entered again, so a
  // cycle cannot recurse without end.
  static void CollectElements(const ElementPtr& element, std::vector<ElementPtr>& out);
  // True when every direct source of the element is active.
  static bool IsGraphActive(const ElementPtr& element);
};

// True when a is b or a is reached from b through GetSources (b depends on a).
bool IsUpstreamOf(const ElementPtr& a, const ElementPtr& b);

namespace detail {

class GraphManager : public qvstream::GraphManager {
 public:
  GraphManager(const std::string& name, const std::string& description);
  ~GraphManager() override;

  void Activate() override;
  void Activate(const ElementPtr& element) override;
  void Inactivate() override;
  void Inactivate(const ElementPtr& element) override;
  void Register(const ElementPtr& element) override;
  void Unregister(const ElementPtr& element) override;
  void Clear() override;
  void GetElements(std::vector<ElementPtr>& elements) override;
  std::string GetName() const override { return name_; }
  std::string GetDescription() const override { return description_; }

  // Reorders v so that sources come before the elements that pull from them; a cycle still
  // sorts (the first pending source is taken).
  static void SortTopologically(std::vector<ElementPtr>& v);
  // Writes the graph when the debug switch names a dump folder; otherwise does nothing.
  void DumpGraph();

 private:
  void ActivateList(std::vector<ElementPtr> list);
  void InactivateList(std::vector<ElementPtr> list);

  std::vector<ElementPtr> elements_;
  boost::mutex elements_mutex_;
  boost::mutex activation_mutex_;
  boost::mutex inactivation_mutex_;
  std::string name_;
  std::string description_;
};

}  // namespace detail
}  // namespace qvstream

namespace qvutil {

// Writes the manager's graph as Graphviz text to file; throws qvutil::Exception (code 1) when
// the file cannot be opened.
void DumpGraphviz(qvstream::GraphManager& manager, const std::string& file);
void DumpGraphviz(const qvstream::GraphManagerPtr& manager, const std::string& file);

}  // namespace qvutil
