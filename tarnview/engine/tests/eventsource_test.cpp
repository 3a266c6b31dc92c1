// The class words of event sources: changes, undo, keep, and entries that
// go while they are on the changed list.
#include <gtest/gtest.h>

#include "engine/eventsource.h"

using plat::LONG;
using plat::WORD;

namespace {

class EventSourceUndo : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(doc.OnNewDocument(), 1);
        // Object 1 in the root, submap 2 (key 7) holding object 3.
        const std::vector<CEventSourceStation> stations = {{0, 0x1F}, {4, 0x10}};
        ASSERT_EQ(doc.AddObject(1, 0, 0, false, stations), 1);
        ASSERT_EQ(doc.AddObject(2, 0, 7, true, {}), 1);
        ASSERT_EQ(doc.AddObject(3, 7, 0, false, stations), 1);
    }
    LONG Word(WORD index, WORD key, WORD sink) {
        CEventSourceObject* e = doc.GetObject(index, key);
        LONG* w = e != nullptr ? e->GetStationFlags(sink) : nullptr;
        return w != nullptr ? *w : -2;
    }
    // The operator's change: store the word and mark the entry.
    void Change(WORD index, WORD key, WORD sink, LONG flags) {
        CEventSourceObject* e = doc.GetObject(index, key);
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(e->SetStationFlags(sink, flags), 1);
        doc.MarkChanged(e);
    }
    CEventSourceDoc doc;
};

TEST_F(EventSourceUndo, Table) {
    struct Step {
        const char* what;
        char op; // c change, u undo, k keep
        WORD index, key, sink;
        LONG flags;
        LONG expect1, expect3; // words of objects 1 and 3 at sink 0 afterwards
        size_t changed;
    };
    const Step steps[] = {
        {"first change", 'c', 1, 0, 0, 0x01, 0x01, 0x1F, 1},
        {"second change of the same pair", 'c', 1, 0, 0, 0x03, 0x03, 0x1F, 1},
        {"another object", 'c', 3, 7, 0, 0x04, 0x03, 0x04, 2},
        {"cancel: values before the first change", 'u', 0, 0, 0, 0, 0x1F, 0x1F, 0},
        {"change after cancel", 'c', 1, 0, 0, 0x08, 0x08, 0x1F, 1},
        {"cancel restores the value before that change", 'u', 0, 0, 0, 0, 0x1F, 0x1F, 0},
        {"change", 'c', 3, 7, 0, 0x02, 0x1F, 0x02, 1},
        {"apply keeps it", 'k', 0, 0, 0, 0, 0x1F, 0x02, 0},
        {"cancel after apply changes nothing", 'u', 0, 0, 0, 0, 0x1F, 0x02, 0},
        {"change after apply", 'c', 3, 7, 0, 0x10, 0x1F, 0x10, 1},
        {"cancel goes back to the applied value", 'u', 0, 0, 0, 0, 0x1F, 0x02, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.op == 'c')
            Change(s.index, s.key, s.sink, s.flags);
        else if (s.op == 'u')
            doc.UndoAll();
        else
            doc.KeepAll();
        EXPECT_EQ(Word(1, 0, 0), s.expect1);
        EXPECT_EQ(Word(3, 7, 0), s.expect3);
        EXPECT_EQ(doc.GetChangedCount(), s.changed);
    }
    EXPECT_EQ(Word(1, 0, 4), 0x10) << "the other station was never touched";
}

TEST_F(EventSourceUndo, AnEntryLeavesTheChangedListWhenItGoes) {
    Change(1, 0, 0, 0x01);
    Change(3, 7, 4, 0x01);
    ASSERT_EQ(doc.GetChangedCount(), 2u);
    // Removing the submap destroys object 3 below it.
    EXPECT_EQ(doc.RemoveObject(2, 0), 1);
    EXPECT_EQ(doc.GetChangedCount(), 1u);
    // A new object under the same keys is not the old one: Cancel must not
    // touch it.
    ASSERT_EQ(doc.AddObject(2, 0, 7, true, {}), 1);
    ASSERT_EQ(doc.AddObject(3, 7, 0, false, {{4, 0x1F}}), 1);
    doc.UndoAll();
    EXPECT_EQ(Word(1, 0, 0), 0x1F);
    EXPECT_EQ(Word(3, 7, 4), 0x1F);
    EXPECT_EQ(doc.GetChangedCount(), 0u);

    Change(1, 0, 0, 0x02);
    EXPECT_EQ(doc.RemoveObject(1, 0), 1);
    EXPECT_EQ(doc.GetChangedCount(), 0u);
    Change(3, 7, 4, 0x02);
    doc.DeleteAll();
    EXPECT_EQ(doc.GetChangedCount(), 0u);
    doc.UndoAll();
}

TEST_F(EventSourceUndo, StationsAndTheirSavedWords) {
    CEventSourceObject* e = doc.GetObject(1, 0);
    EXPECT_EQ(e->SetStationFlags(9, 1), 0) << "no station for sink 9";
    EXPECT_EQ(e->AddStation(0, 5), 0) << "sink 0 has one";
    EXPECT_EQ(e->SetStationFlags(4, 0), 1);
    EXPECT_TRUE(e->HasChanges());
    EXPECT_EQ(e->RemoveStation(4), 1);
    EXPECT_FALSE(e->HasChanges()) << "its saved word went with it";
    EXPECT_EQ(e->RemoveStation(4), 0);
    // A station added again starts without a saved word.
    EXPECT_EQ(e->AddStation(4, 0x07), 1);
    e->UndoChanges();
    EXPECT_EQ(Word(1, 0, 4), 0x07);
    // A submap entry has no stations.
    EXPECT_EQ(doc.GetObject(2, 0)->GetStationCount(), 0u);
    EXPECT_EQ(doc.GetSubmap(0)->GetChild(2), doc.GetObject(2, 0));
    EXPECT_EQ(doc.GetSubmap(0)->GetChild(9), nullptr);
}

TEST_F(EventSourceUndo, AFillStartsFromAnEmptyDocument) {
    Change(3, 7, 0, 0x01);
    // A new fill without a separate DeleteAll: the old keys are free again.
    ASSERT_EQ(doc.OnNewDocument(), 1);
    EXPECT_EQ(doc.GetChangedCount(), 0u);
    EXPECT_EQ(doc.GetSubmapCount(), 1u);
    EXPECT_EQ(doc.AddObject(2, 0, 7, true, {}), 1);
}

} // namespace
