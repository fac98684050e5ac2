/*
 * Checks that a failure on a worker thread reaches the pulling thread with its class, texts and
 * extra data intact, and that visitors and what() treat it as promised. The transport tests go
 * through two helpers: FailOnWorker captures a throw into an ExceptionStore on another thread and
 * joins it, and Arrival rethrows from that store and returns what came out. The tests then rethrow
 * the result and catch it by type. Later tests build exceptions directly to check their text and
 * visitor dispatch, and the last ones use the store itself, finally with a writer and readers at
 * the same time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/thread/thread.hpp>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "qverror/exceptions.h"
#include "qvstream/graph_error.h"
#include "qvutil/exception.h"
#include "qvutil/exception_store.h"

namespace transport_test {
using namespace qverror;

constexpr const char* kModule = "qvstream\\modules\\graph_manager.cpp";

// Runs `raise` on a worker thread under the store's three-clause handler, the way every element
// with a worker pulls its upstream; the worker has ended before the caller looks at the store.
void FailOnWorker(qvutil::ExceptionStore& store, const std::function<void()>& raise) {
  // Starts as true, so the check below passes only if Capture ran and returned false for the
  // failure.
  bool ok = true;
  boost::thread worker([&] { ok = store.Capture(raise, "[Worker::PullLoop] fatal exception"); });
  // The join also orders the worker's writes before the reads that follow, which is why ok can be
  // a plain bool.
  worker.join();
  EXPECT_FALSE(ok) << "the failure was not noticed";
}

// What arrives on the pulling thread.
std::exception_ptr Arrival(const std::function<void()>& raise) {
  qvutil::ExceptionStore store;
  FailOnWorker(store, raise);
  try {
    store.RethrowIfSet();
  } catch (...) {
    // The returned pointer keeps the exception alive after this function's store is gone.
    return std::current_exception();
  }
  ADD_FAILURE() << "nothing was raised on the pulling thread";
  return nullptr;
}

TEST(ExceptionTransport, FileIOExceptionArrivesWithClassFileNameAndText) {
  std::exception_ptr p = Arrival(
      [] { throw FileIOException("/media/in/clip.m2t", "failed to read file", kModule, 211); });
  try {
    std::rethrow_exception(p);
  } catch (const FileIOException& e) {
    EXPECT_EQ(e.GetFileName(), "/media/in/clip.m2t");
    EXPECT_STREQ(e.what(), "failed to read file, qvstream\\modules\\graph_manager.cpp(211)");
    EXPECT_EQ(e.GetMessage(), "failed to read file");
    EXPECT_EQ(e.GetLine(), 211);
  } catch (...) {
    FAIL() << "arrived as another class";
  }
}

// A foreign exception loses its class on the way: out_of_range can't be caught as such on the
// pulling thread. A std::exception keeps its text, and a thrown value such as 17 gets the fallback
// text that FailOnWorker passes to Capture.
TEST(ExceptionTransport, ForeignFailuresArriveAsAnotherThreadException) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string what;
  };
  const Case cases[] = {
      {"out_of_range", [] { throw std::out_of_range("vector::_M_range_check: 9 >= 4"); },
       "vector::_M_range_check: 9 >= 4"},
      {"bad_alloc", [] { throw std::bad_alloc(); }, std::bad_alloc().what()},
      {"not a std::exception", [] { throw 17; }, "[Worker::PullLoop] fatal exception"},
  };
  for (const auto& c : cases) {
    try {
      std::rethrow_exception(Arrival(c.raise));
    } catch (const qvutil::AnotherThreadException& e) {
      EXPECT_EQ(e.what(), c.what) << c.name;
    } catch (...) {
      ADD_FAILURE() << c.name << ": arrived as another class";
    }
  }
}

// Every class of the hierarchy must copy itself as itself, or a handler for its own type on
// the pulling thread never runs.
TEST(ExceptionTransport, EveryLibraryClassKeepsItsConcreteType) {
  // A null element is enough here, since only the type of the GraphErrorException is checked;
  // ExtraDataTravelsWithTheCopy checks the element itself.
  qvstream::ElementPtr none;
  struct Case {
    const std::type_info& type;
    std::function<void()> raise;
  };
  const Case cases[] = {
      {typeid(RuntimeException), [] { throw RuntimeException("m", kModule, 1); }},
      {typeid(LogicException), [] { throw LogicException("m", kModule, 1); }},
      {typeid(InvalidStreamException), [] { throw InvalidStreamException("m", kModule, 1); }},
      {typeid(InvalidStreamParamException),
       [] { throw InvalidStreamParamException("p", "v", "e", "m", kModule, 1); }},
      {typeid(InvalidStreamTypeException),
       [] { throw InvalidStreamTypeException("t", "m", kModule, 1); }},
      {typeid(StreamTooShortException), [] { throw StreamTooShortException("m", kModule, 1); }},
      {typeid(StreamComponentNotFoundException),
       [] { throw StreamComponentNotFoundException("c", "m", kModule, 1); }},
      {typeid(MultiPassNotSupportedException),
       [] { throw MultiPassNotSupportedException("m", kModule, 1); }},
      {typeid(InvalidParameterException),
       [] { throw InvalidParameterException("p", "v", "m", kModule, 1); }},
      {typeid(FileIOException), [] { throw FileIOException("f", "m", kModule, 1); }},
      {typeid(ModuleNotAvailableException),
       [] { throw ModuleNotAvailableException("x.so", "m", kModule, 1); }},
      {typeid(AccessDeniedException), [] { throw AccessDeniedException("f", "m", kModule, 1); }},
      {typeid(FileSharingViolationException),
       [] { throw FileSharingViolationException("f", "m", kModule, 1); }},
      {typeid(DiskFullException), [] { throw DiskFullException("f", "m", kModule, 1); }},
      {typeid(InterfaceNotAvailableException),
       [] { throw InterfaceNotAvailableException("i", "o", "s", "e", "m", kModule, 1); }},
      {typeid(qvstream::GraphErrorException),
       [none] { throw qvstream::GraphErrorException("m", kModule, 1, none); }},
      {typeid(qvutil::Exception), [] { throw qvutil::Exception(1, "m"); }},
      {typeid(qvutil::AnotherThreadException), [] { throw qvutil::AnotherThreadException("m"); }},
  };
  // A new exception class needs its own row above; this loop does not find classes by itself.
  for (const auto& c : cases) {
    try {
      std::rethrow_exception(Arrival(c.raise));
    } catch (const qvutil::ThreadThrowable& t) {
      // typeid on a reference to a polymorphic object gives the dynamic type. Catching by the
      // mix-in therefore accepts whichever class arrives, and a copy cut down to its parent shows
      // up as a mismatch.
      EXPECT_EQ(typeid(t), c.type) << c.type.name() << " arrived as " << typeid(t).name();
    } catch (...) {
      ADD_FAILURE() << c.type.name() << " arrived without its mix-in";
    }
  }
}

TEST(ExceptionTransport, ExtraDataTravelsWithTheCopy) {
  // The smallest element that can be created: the overrides do nothing, as only the pointer's
  // identity matters.
  struct Probe : qvstream::Element {
    void GetSources(std::vector<qvstream::ElementPtr>&) override {}
    void Activate() override {}
    void Inactivate() override {}
  };
  qvstream::ElementPtr element(new Probe);
  try {
    std::rethrow_exception(Arrival([element] {
      throw qvstream::GraphErrorException("cycle in graph", kModule, 88, element);
    }));
  } catch (const qvstream::GraphErrorException& e) {
    // Compares pointers: the carried copy must refer to the very same element, not to another one
    // like it.
    EXPECT_EQ(e.GetElement(), element);
  }
  try {
    std::rethrow_exception(Arrival([] { throw qvutil::Exception(1, "cannot open dump"); }));
  } catch (const qvutil::Exception& e) {
    EXPECT_EQ(e.GetErrorCode(), 1);
    EXPECT_STREQ(e.what(), "cannot open dump");
  }
  // Caught as the base class on purpose of the check: the four texts live in RuntimeException, so
  // a handler can read them without knowing which class arrived.
  try {
    std::rethrow_exception(Arrival([] {
      throw InterfaceNotAvailableException("IFoo", "obj", "COM", "no such class", "m", kModule, 3);
    }));
  } catch (const RuntimeException& e) {
    EXPECT_EQ(e.GetText1(), "IFoo");
    EXPECT_EQ(e.GetText2(), "obj");
    EXPECT_EQ(e.GetText3(), "COM");
    EXPECT_EQ(e.GetText4(), "no such class");
  }
}

TEST(LocatedException, WhatIsMessageCommaSpacePathAndLineInParentheses) {
  const std::string long_message(2000, 'x');  // longer than any fixed formatting buffer
  struct Case {
    // A function rather than a text, so that each exception is built and its text copied into a
    // std::string before the temporary is destroyed.
    std::function<std::string()> what;
    std::string want;
  };
  const Case cases[] = {
      {[] { return std::string(RuntimeException("no data", kModule, 42).what()); },
       "no data, qvstream\\modules\\graph_manager.cpp(42)"},
      {[] { return std::string(LogicException("bad order", "qvutil\\tee.h", 7).what()); },
       "bad order, qvutil\\tee.h(7)"},
      {[] {
         return std::string(
             InvalidStreamParamException("rate", "7", "25", "bad rate", "a.cpp", 1).what());
       },
       "bad rate, a.cpp(1)"},
      {[] { return std::string(DiskFullException("f", "disk full", "w.cpp", 0).what()); },
       "disk full, w.cpp(0)"},
      {[] { return std::string(RuntimeException("", "", -1).what()); }, ", (-1)"},
      {[&] { return std::string(RuntimeException(long_message, "x.cpp", 5).what()); },
       long_message + ", x.cpp(5)"},
      // Not located: the text alone.
      {[] { return std::string(qvutil::Exception(3, "plain").what()); }, "plain"},
      {[] { return std::string(InvalidStreamException(std::runtime_error("as it was")).what()); },
       "as it was"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.what(), c.want);
}

// The longer constructor fills the third slot with the expected value and the shorter leaves it
// empty. Reading through both GetText1 and the named getters, and a module name through
// GetFileName, shows that they share the same slots.
TEST(LocatedException, ExtraTextsComeBackInOrder) {
  InvalidStreamParamException full("bitrate", "0", "1..80000000", "m", kModule, 1);
  EXPECT_EQ(full.GetParameterName(), "bitrate");
  EXPECT_EQ(full.GetValue(), "0");
  EXPECT_EQ(full.GetExpectedValue(), "1..80000000");
  InvalidStreamParamException short_form("bitrate", "0", "m", kModule, 1);
  EXPECT_EQ(short_form.GetExpectedValue(), "");
  EXPECT_STREQ(short_form.what(), "m, qvstream\\modules\\graph_manager.cpp(1)");
  InvalidParameterException param("level", "9", "m", kModule, 1);
  EXPECT_EQ(param.GetText1(), "level");
  EXPECT_EQ(param.GetText2(), "9");
  EXPECT_EQ(param.GetExpectedValue(), "");
  ModuleNotAvailableException module("xqempeg3.so", "m", kModule, 1);
  EXPECT_EQ(module.GetFileName(), "xqempeg3.so");
  EXPECT_EQ(InvalidStreamTypeException("mpeg4", "m", kModule, 1).GetStreamType(), "mpeg4");
  EXPECT_EQ(StreamComponentNotFoundException("pid 0x100", "m", kModule, 1).GetComponent(),
            "pid 0x100");
}

// Visitors: each handles the exceptions whose Visitor interfaces it derives from.
struct Record {
  // Names of the handlers that ran, in call order; one Accept should add one entry.
  std::vector<std::string> seen;
};
struct RuntimeOnlyVisitor : qvutil::ExceptionVisitor, RuntimeException::Visitor, Record {
  void Visit(RuntimeException&) override { seen.push_back("RuntimeException"); }
};
// Handles a class and its own base, to show that the nearer one wins and the base handler is not
// called as well.
struct StreamAndRuntimeVisitor : qvutil::ExceptionVisitor,
                                 InvalidStreamException::Visitor,
                                 RuntimeException::Visitor,
                                 Record {
  void Visit(InvalidStreamException&) override { seen.push_back("InvalidStreamException"); }
  void Visit(RuntimeException&) override { seen.push_back("RuntimeException"); }
};
// The handler sees a FileIOException reference but is also given derived objects, so recording the
// file name shows that their data is reachable through the base.
struct FileVisitor : qvutil::ExceptionVisitor, FileIOException::Visitor, Record {
  void Visit(FileIOException& e) override { seen.push_back("FileIOException:" + e.GetFileName()); }
};
struct LogicVisitor : qvutil::ExceptionVisitor, LogicException::Visitor, Record {
  void Visit(LogicException&) override { seen.push_back("LogicException"); }
};
struct UtilVisitor : qvutil::ExceptionVisitor,
                     qvutil::Exception::Visitor,
                     qvutil::AnotherThreadException::Visitor,
                     Record {
  void Visit(qvutil::Exception&) override { seen.push_back("Exception"); }
  void Visit(qvutil::AnotherThreadException&) override { seen.push_back("AnotherThread"); }
};

// Accept looks for a handler from the concrete class upwards. StreamTooShortException goes to
// InvalidStreamException if the visitor handles that, otherwise on to RuntimeException;
// InvalidParameterException goes straight to RuntimeException.
TEST(ExceptionVisitor, DispatchesToTheNearestBaseTheVisitorHandles) {
  RuntimeOnlyVisitor runtime_only;
  StreamTooShortException short_stream("short", kModule, 1);
  short_stream.Accept(runtime_only);
  MultiPassNotSupportedException multi("m", kModule, 1);
  multi.Accept(runtime_only);
  InvalidParameterException param("p", "v", "m", kModule, 1);
  param.Accept(runtime_only);
  EXPECT_EQ(runtime_only.seen,
            (std::vector<std::string>{"RuntimeException", "RuntimeException", "RuntimeException"}));

  StreamAndRuntimeVisitor both;
  short_stream.Accept(both);
  param.Accept(both);
  FileIOException file("in.ts", "m", kModule, 1);
  file.Accept(both);
  // Three Accept calls give three entries, so the stream exception stopped at its first match.
  EXPECT_EQ(both.seen, (std::vector<std::string>{"InvalidStreamException", "RuntimeException",
                                                 "RuntimeException"}));

  FileVisitor files;
  ModuleNotAvailableException module("codec.so", "m", kModule, 1);
  module.Accept(files);
  DiskFullException full("out.vob", "m", kModule, 1);
  full.Accept(files);
  EXPECT_EQ(files.seen,
            (std::vector<std::string>{"FileIOException:codec.so", "FileIOException:out.vob"}));

  LogicVisitor logic;
  // GraphErrorException has no handler of its own here and falls back to the one for
  // LogicException.
  qvstream::GraphErrorException graph("m", kModule, 1, qvstream::ElementPtr());
  graph.Accept(logic);
  EXPECT_EQ(logic.seen, std::vector<std::string>{"LogicException"});

  UtilVisitor util;
  qvutil::Exception coded(1, "m");
  coded.Accept(util);
  qvutil::AnotherThreadException other("m");
  other.Accept(util);
  EXPECT_EQ(util.seen, (std::vector<std::string>{"Exception", "AnotherThread"}));
}

// The pulling thread needs no list of catch clauses: it catches the mix-in by reference and lets
// Accept pick the handler. The copy must still know its concrete class for this to end at
// InvalidStreamException.
TEST(ExceptionVisitor, ACarriedExceptionCanBeVisitedOnThePullingThread) {
  qvutil::ExceptionStore store;
  FailOnWorker(store, [] { throw StreamTooShortException("short", kModule, 1); });
  StreamAndRuntimeVisitor v;
  try {
    store.RethrowIfSet();
  } catch (qvutil::ThreadThrowable& t) {
    t.Accept(v);
  }
  EXPECT_EQ(v.seen, std::vector<std::string>{"InvalidStreamException"});
}

// When the search ends without a handler, Accept throws a std::logic_error that names both sides.
// The exceptions in the rows are built but not thrown, so even for LogicException the error caught
// below comes from Accept.
TEST(ExceptionVisitor, NoMatchingHandlerIsALogicError) {
  struct Case {
    std::function<void(qvutil::ExceptionVisitor&)> accept;
    std::string exception_type;
  };
  const Case cases[] = {
      {[](qvutil::ExceptionVisitor& v) { LogicException("m", kModule, 1).Accept(v); },
       "qverror::LogicException"},
      {[](qvutil::ExceptionVisitor& v) {
         qvstream::GraphErrorException("m", kModule, 1, qvstream::ElementPtr()).Accept(v);
       },
       "qvstream::GraphErrorException"},
      {[](qvutil::ExceptionVisitor& v) { qvutil::Exception(0, "m").Accept(v); },
       "qvutil::Exception"},
  };
  for (const auto& c : cases) {
    RuntimeOnlyVisitor v;
    try {
      c.accept(v);
      ADD_FAILURE() << "no error for " << c.exception_type;
    } catch (const std::logic_error& e) {
      // The whole text is compared, with qualified names. It reports the concrete exception class
      // rather than the last base tried, and renaming the visitor or its namespace changes the
      // expected string.
      EXPECT_EQ(std::string(e.what()),
                "[ThreadThrowable::Accept] Visitor class: transport_test::RuntimeOnlyVisitor does "
                "not implement handler for exception: " +
                    c.exception_type + ". It's a logic error.\n");
    }
    EXPECT_TRUE(v.seen.empty());
  }
}

TEST(ExceptionStore, ResetForgetsAndSetReplaces) {
  qvutil::ExceptionStore store;
  EXPECT_FALSE(store.IsSet());
  // Looking at an empty store does nothing, so a consumer can call this on each pull without
  // asking IsSet first.
  EXPECT_NO_THROW(store.RethrowIfSet());
  FailOnWorker(store, [] { throw FileIOException("a", "first", kModule, 1); });
  // Stays raised on every look until reset, so no consumer misses it.
  EXPECT_THROW(store.RethrowIfSet(), FileIOException);
  EXPECT_THROW(store.RethrowIfSet(), FileIOException);
  // Setting a text replaces the stored FileIOException, and a bare text arrives as
  // AnotherThreadException.
  store.SetException(std::string("second"));
  try {
    store.RethrowIfSet();
    FAIL();
  } catch (const qvutil::AnotherThreadException& e) {
    EXPECT_STREQ(e.what(), "second");
  }
  store.Reset();
  EXPECT_FALSE(store.IsSet());
  EXPECT_NO_THROW(store.RethrowIfSet());
  // A call that does not throw returns true and leaves the store unset; the fallback text is not
  // used.
  EXPECT_TRUE(store.Capture([] {}, "unused"));
  EXPECT_FALSE(store.IsSet());
}

// One writer keeps replacing and clearing the stored failure while three readers rethrow it, to
// show that a reader gets one failure or none, but not parts of two.
TEST(ExceptionStore, WriterAndReadersOnDifferentThreads) {
  qvutil::ExceptionStore store;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  boost::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      store.Capture([i] { throw FileIOException(std::to_string(i), "m", kModule, i); }, "x");
      // Resets mix empty states in with the rest. The last one comes at 1995 = 7 * 285, so the
      // failures from 1996 on stay and 1999 is the one left at the end.
      if (i % 7 == 0) store.Reset();
    }
    // Set after the last capture; it is what ends the readers' loops, so without it their joins
    // would not return.
    done = true;
  });
  std::vector<boost::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        try {
          store.RethrowIfSet();
        } catch (const FileIOException& e) {
          // Each copy is whole: its file name and its line belong to the same failure.
          if (e.GetFileName() != std::to_string(e.GetLine())) ++torn;
        }
      }
    });
  }
  // Joining the writer first and then the readers means the store and the counter are at rest when
  // the final checks read them.
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_THROW(store.RethrowIfSet(), FileIOException);  // 1999 was not reset
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace transport_test
