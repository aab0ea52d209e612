// The class factory over a creation function: plain and aggregated creation, argument errors,
// reference counting and the module locks it and its objects hold.
#include "platform/com/class_factory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/com/com_ptr.h"
#include "platform/com/module_lock.h"

namespace kvx::com {
namespace {

// Drives ClassFactory with a small test component whose creations and live instances are tallied
// in two global counters. The fixture notes the module lock count before it makes a factory over
// TestObject::Create, so its tests measure against that baseline, and teardown demands that no
// object and no lock is left over. TestObject plays the aggregated side and Outer the controlling
// side. A query on the object's interface goes to the controlling unknown, which for an aggregate
// is Outer, and Outer passes ITestValue requests back to the inner unknown.
constexpr BOOL kLock = 1;
constexpr BOOL kUnlock = 0;

// {6A1C0F52-3B7E-4D2A-9C41-0E5B7D3F8A10}
constexpr IID IID_ITestValue = {0x6A1C0F52, 0x3B7E, 0x4D2A, {0x9C, 0x41, 0x0E, 0x5B, 0x7D, 0x3F, 0x8A, 0x10}};

struct ITestValue : IUnknown {
    virtual int STDMETHODCALLTYPE Value() = 0;

protected:
    // Protected, so nobody can delete an object through the interface; its life ends only through
    // Release.
    ~ITestValue() = default;
};

// Both counters are atomic because one test creates and releases objects on several threads. This
// one is not reset between tests: it has to come back to zero by itself.
std::atomic<int> liveObjects{0};
std::atomic<int> creations{0};

// An aggregatable object: its own identity is the inner unknown; its interface delegates
// IUnknown to the controlling unknown (the outer object, or the inner one when plain).
class TestObject final : public ITestValue {
public:
    // Queries inner_ directly, because the object's own QueryInterface would go to the outer
    // object when there is one. With a plain object the count runs 0, 1 for the guard, 2 after a
    // successful query, then 1, which belongs to the caller. If the query fails, it runs 0, 1, 0
    // and the final Release deletes the object.
    static HRESULT Create(IUnknown* outer, REFIID riid, void** ppv)
    {
        ++creations;
        auto* object = new TestObject(outer);
        // The count starts at zero, so this reference keeps the object alive while it is being
        // queried.
        object->inner_.AddRef();
        const HRESULT hr = object->inner_.QueryInterface(riid, ppv);
        object->inner_.Release();
        return hr;
    }

    // These three forward to controlling_, so a reference taken on the interface of an aggregate
    // is counted by the outer object and leaves Inner::refs alone.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        return controlling_->QueryInterface(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return controlling_->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return controlling_->Release(); }
    int STDMETHODCALLTYPE Value() override { return 42; }

private:
    // The non-delegating unknown: its count alone decides how long the TestObject lives,
    // aggregated or not.
    struct Inner final : IUnknown {
        TestObject* self = nullptr;
        std::atomic<ULONG> refs{0};
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
        {
            if (ppv == nullptr) return E_POINTER;
            if (riid == IID_IUnknown) {
                *ppv = static_cast<IUnknown*>(this);
            } else if (riid == IID_ITestValue) {
                *ppv = static_cast<ITestValue*>(self);
            } else {
                *ppv = nullptr;
                return E_NOINTERFACE;
            }
            // Adds the reference through the pointer being handed out. For IUnknown that raises
            // refs here; for ITestValue it runs TestObject::AddRef and so counts on the
            // controlling unknown.
            static_cast<IUnknown*>(*ppv)->AddRef();
            return S_OK;
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
        ULONG STDMETHODCALLTYPE Release() override
        {
            // The new count is kept in a local because deleting self also destroys this Inner,
            // which is a member of it; refs cannot be read afterwards.
            const ULONG left = --refs;
            if (left == 0) delete self;
            return left;
        }
    };

    // Stores the outer pointer without a reference. The outer object owns the inner unknown, so
    // counting it here would form a cycle that never ends.
    explicit TestObject(IUnknown* outer) : controlling_(outer ? outer : &inner_)
    {
        inner_.self = this;
        ++liveObjects;
    }
    ~TestObject() { --liveObjects; }

    Inner inner_;
    IUnknown* controlling_;
    // Held for the object's whole life, which is why each live object adds one to the module lock
    // count.
    ModuleLock moduleLock_;
};

// The outer object of an aggregate: holds the inner unknown and hands out ITestValue from it.
class Outer final : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        // The inner unknown answers, but the reference it takes arrives back in this object's refs
        // through the delegating AddRef.
        if (riid == IID_ITestValue && inner) return inner->QueryInterface(riid, ppv);
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }  // lives on the stack

    // Starts at one for the stack variable itself, so a test that has balanced its references
    // reads 1 again.
    std::atomic<ULONG> refs{1};
    ComPtr<IUnknown> inner;
};

// Builds no object, yet still counts the call and clears the output as a creation function must on
// failure.
HRESULT failingCreate(IUnknown*, REFIID, void** ppv)
{
    ++creations;
    *ppv = nullptr;
    return E_OUTOFMEMORY;
}

class ClassFactoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to be read before the factory exists, since the factory takes a lock of its own.
        baseLocks_ = moduleLockCount();
        creations = 0;
        ASSERT_EQ(ClassFactory::make(&TestObject::Create, IID_IClassFactory, factory_.out()), S_OK);
    }
    void TearDown() override
    {
        // The factory goes first; while it lives, the lock count stays one above the baseline.
        factory_.reset();
        EXPECT_EQ(liveObjects.load(), 0);
        EXPECT_EQ(moduleLockCount(), baseLocks_);
    }

    int32_t baseLocks_ = 0;
    ComPtr<IClassFactory> factory_;
};

TEST_F(ClassFactoryTest, AnswersItsTwoInterfacesOnly)
{
    ComPtr<IUnknown> unknown;
    EXPECT_EQ(factory_.queryInterface(IID_IUnknown, unknown), S_OK);
    // Equal addresses show that the factory has a single identity behind both interfaces.
    EXPECT_EQ(static_cast<void*>(unknown.get()), static_cast<void*>(factory_.get()));
    ComPtr<ITestValue> wrong;
    EXPECT_EQ(factory_.queryInterface(IID_ITestValue, wrong), E_NOINTERFACE);
    EXPECT_FALSE(wrong);
    EXPECT_EQ(factory_->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

TEST(ClassFactoryMake, ArgumentErrors)
{
    const int32_t base = moduleLockCount();
    EXPECT_EQ(ClassFactory::make(&TestObject::Create, IID_IClassFactory, nullptr), E_POINTER);
    // A non-null start value, so that finding null afterwards proves the call cleared it.
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(ClassFactory::make(&TestObject::Create, IID_ITestValue, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(moduleLockCount(), base);  // the refused factory is gone again
}

TEST_F(ClassFactoryTest, HoldsAModuleLockWhileAlive)
{
    EXPECT_EQ(moduleLockCount(), baseLocks_ + 1);
    // Copying the pointer adds a reference to the same factory, not a second lock.
    ComPtr<IClassFactory> second = factory_;
    factory_.reset();
    EXPECT_EQ(moduleLockCount(), baseLocks_ + 1);  // still referenced
    second.reset();
    EXPECT_EQ(moduleLockCount(), baseLocks_);
}

TEST_F(ClassFactoryTest, CreatesPlainInstances)
{
    ComPtr<ITestValue> value;
    ASSERT_EQ(factory_->CreateInstance(nullptr, IID_ITestValue, value.out()), S_OK);
    EXPECT_EQ(value->Value(), 42);
    EXPECT_EQ(liveObjects.load(), 1);
    EXPECT_EQ(moduleLockCount(), baseLocks_ + 2);  // factory and object

    // Plain: the interface's IUnknown is the object's own identity.
    ComPtr<IUnknown> identity;
    ASSERT_EQ(value.queryInterface(IID_IUnknown, identity), S_OK);
    ComPtr<ITestValue> again;
    ASSERT_EQ(identity.queryInterface(IID_ITestValue, again), S_OK);
    EXPECT_EQ(again.get(), value.get());

    // All three pointers count on the one inner unknown, so the object disappears with the last of
    // them.
    value.reset();
    again.reset();
    identity.reset();
    EXPECT_EQ(liveObjects.load(), 0);
}

TEST_F(ClassFactoryTest, CreatesAggregatedInstancesThroughTheInnerUnknown)
{
    Outer outer;
    // An aggregate has to be asked for IUnknown first; what comes back is the Inner, which the
    // outer object keeps.
    ASSERT_EQ(factory_->CreateInstance(&outer, IID_IUnknown, outer.inner.out()), S_OK);
    EXPECT_NE(static_cast<void*>(outer.inner.get()), static_cast<void*>(&outer));
    EXPECT_EQ(outer.refs.load(), 1u);  // the inner unknown does not count on the outer

    ComPtr<ITestValue> value;
    ASSERT_EQ(outer.QueryInterface(IID_ITestValue, value.out()), S_OK);
    EXPECT_EQ(value->Value(), 42);
    EXPECT_EQ(outer.refs.load(), 2u);  // references on the interface count on the outer

    // The aggregate has one identity: the outer object's.
    ComPtr<IUnknown> identity;
    ASSERT_EQ(value.queryInterface(IID_IUnknown, identity), S_OK);
    EXPECT_EQ(static_cast<void*>(identity.get()), static_cast<void*>(&outer));
    // The outer count went from 1 to 2 with value and to 3 with identity, and these resets bring
    // it back to 1. The object survives them because outer.inner still holds its separate inner
    // count.
    identity.reset();
    value.reset();
    EXPECT_EQ(outer.refs.load(), 1u);
    EXPECT_EQ(liveObjects.load(), 1);
    outer.inner.reset();
    EXPECT_EQ(liveObjects.load(), 0);
}

TEST_F(ClassFactoryTest, RefusesAggregationForAnotherInterface)
{
    Outer outer;
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(factory_->CreateInstance(&outer, IID_ITestValue, &p), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(p, nullptr);
    // Zero creations show that the request is refused before the creation function runs.
    EXPECT_EQ(creations.load(), 0);
    EXPECT_EQ(outer.refs.load(), 1u);
}

TEST_F(ClassFactoryTest, NullOutPointerAndUnknownInterface)
{
    EXPECT_EQ(factory_->CreateInstance(nullptr, IID_ITestValue, nullptr), E_POINTER);
    EXPECT_EQ(creations.load(), 0);
    ComPtr<IClassFactory> notThere;
    // This time the creation function does run; IID_IClassFactory merely serves as an interface
    // that TestObject does not answer.
    EXPECT_EQ(factory_->CreateInstance(nullptr, IID_IClassFactory, notThere.out()), E_NOINTERFACE);
    EXPECT_FALSE(notThere);
    EXPECT_EQ(liveObjects.load(), 0);  // the object made for the failed query is gone
}

TEST(ClassFactoryCreate, PassesTheCreationFailureOn)
{
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(ClassFactory::make(&failingCreate, IID_IUnknown, factory.out()), S_OK);
    ComPtr<ITestValue> value;
    // The error code must arrive unchanged, not replaced by a general failure.
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_ITestValue, value.out()), E_OUTOFMEMORY);
    EXPECT_FALSE(value);
}

TEST_F(ClassFactoryTest, LockServerCountsAndRefusesUnbalancedUnlock)
{
    ASSERT_EQ(factory_->LockServer(kLock), S_OK);
    ASSERT_EQ(factory_->LockServer(kLock), S_OK);
    // One lock from the factory plus two from LockServer. The second factory makes it four,
    // dropping the first makes it three, and two unlocks leave the one that the second factory
    // holds.
    EXPECT_EQ(moduleLockCount(), baseLocks_ + 3);
    // The server locks outlive the factory that took them.
    ComPtr<IClassFactory> other;
    ASSERT_EQ(ClassFactory::make(&TestObject::Create, IID_IClassFactory, other.out()), S_OK);
    factory_.reset();
    EXPECT_EQ(other->LockServer(kUnlock), S_OK);
    EXPECT_EQ(other->LockServer(kUnlock), S_OK);
    // One more unlock must not take the lock that the live factory holds.
    EXPECT_EQ(other->LockServer(kUnlock), E_UNEXPECTED);
    EXPECT_EQ(moduleLockCount(), baseLocks_ + 1);
}

TEST_F(ClassFactoryTest, ConcurrentCreationAndRelease)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 500;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                // Each round takes its own reference to the fixture's factory. value is declared
                // later and so is released first.
                ComPtr<IClassFactory> shared = factory_;  // AddRef/Release across threads
                ComPtr<ITestValue> value;
                if (shared->CreateInstance(nullptr, IID_ITestValue, value.out()) != S_OK || value->Value() != 42)
                    ++failures;
            }
        });
    }
    // The threads use locals and fixture members by reference, so they must end before the totals
    // are read: 4 threads times 500 rounds gives 2000 creations.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(creations.load(), kThreads * kRounds);
    EXPECT_EQ(liveObjects.load(), 0);
    EXPECT_EQ(moduleLockCount(), baseLocks_ + 1);
}

}  // namespace
}  // namespace kvx::com
