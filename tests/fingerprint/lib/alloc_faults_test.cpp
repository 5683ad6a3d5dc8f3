// Every creating operation of the library with its 1st, 2nd, 3rd ...
// allocation refused (once, and from then on): the status it reports or
// null, the header it fills empty and releasable, and nothing left on the
// heap.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "curves.h"
#include "fq_memory.h"
#include "hypothesis.h"
#include "maps.h"
#include "ptr_array.h"
#include "creation_faults.h"
#include "support/fault_loop.h"

using namespace ridgemx;
using platform::faults::Point;

namespace {

using fplib_test::Creation;
using fplib_test::RunAll;

// An array is empty only when all three fields are clear. A null block with a capacity left over
// would still tell a caller that there is room to write.
bool Empty(const I16Array& a) { return a.data == nullptr && a.count == 0 && a.capacity == 0; }
// The same three-field test for whichever header type is passed in. It serves the 32-bit, byte,
// pair and triple arrays here, and the point list of a curve and the pose list of a hypothesis
// further down.
template <typename A>
bool EmptyArray(const A& a) {
    return a.data == nullptr && a.count == 0 && a.capacity == 0;
}
// Maps carry rows and cols in place of count and capacity, so they need a test of their own.
template <typename M>
bool EmptyMap(const M& m) {
    return m.data == nullptr && m.rows == 0 && m.cols == 0;
}

// Results are kept in locals outside the lambdas: a body stores its status or pointer there and
// returns whether the creation fully succeeded, and the check then reads the same local. The flag
// r.met tells the check whether a refused allocation was reached, and so which outcome to expect.
TEST(AllocFaults, Arrays) {
    FqStatus s = FQ_OK;
    I16Array a16;
    I32Array a32;
    ByteArray ab;
    PairArray ap;
    TripleArray at;
    PtrArray pa;
    I16Array* c16 = nullptr;
    PairArray* cp = nullptr;
    TripleArray* ct = nullptr;
    I16Array src16;
    PairArray srcP;
    TripleArray srcT;
    // The sources of the clone cases are made before RunAll starts, so refusals can only strike
    // the operation under test and not its input.
    ASSERT_EQ(CreateI16Array(4, &src16), FQ_OK);
    ASSERT_EQ(CreatePairArray(4, &srcP), FQ_OK);
    ASSERT_EQ(CreateTripleArray(4, &srcT), FQ_OK);
    FillI16Array(3, &src16);
    // One element in an array of capacity 4: count and capacity differ, which lets the
    // ClonePairArray case recognise a complete clone by its capacity.
    srcP.data[srcP.count++] = Pair16{1, 2};
    srcT.data[srcT.count++] = Triple16{1, 2, 3};
    // Captures s by reference, so it sees the status of the run just made. A refused allocation is
    // reported as FQ_ERR_PARAM, the same code for all the creators here.
    auto expectStatus = [&](const support::FaultRun& r) { EXPECT_EQ(s, r.met ? FQ_ERR_PARAM : FQ_OK); };
    RunAll({
        {"CreateI16Array", [&] { return (s = CreateI16Array(5, &a16)) == FQ_OK; },
         [&](const support::FaultRun& r) {
             expectStatus(r);
             if (r.met) {
                 EXPECT_TRUE(Empty(a16));
             }
             // Runs on both paths: after a success it returns the block, after a refusal it shows
             // that the empty header can be released like a full one.
             FreeI16Array(&a16);
         }},
        {"CreateI32Array", [&] { return (s = CreateI32Array(5, &a32)) == FQ_OK; },
         [&](const support::FaultRun& r) {
             expectStatus(r);
             if (r.met) {
                 EXPECT_TRUE(EmptyArray(a32));
             }
             FreeI32Array(&a32);
         }},
        {"CreateByteArray", [&] { return (s = CreateByteArray(5, &ab)) == FQ_OK; },
         [&](const support::FaultRun& r) {
             expectStatus(r);
             if (r.met) {
                 EXPECT_TRUE(EmptyArray(ab));
             }
             FreeByteArray(&ab);
         }},
        {"CreatePairArray", [&] { return (s = CreatePairArray(5, &ap)) == FQ_OK; },
         [&](const support::FaultRun& r) {
             expectStatus(r);
             if (r.met) {
                 EXPECT_TRUE(EmptyArray(ap));
             }
             FreePairArray(&ap);
         }},
        {"CreateTripleArray", [&] { return (s = CreateTripleArray(5, &at)) == FQ_OK; },
         [&](const support::FaultRun& r) {
             expectStatus(r);
             if (r.met) {
                 EXPECT_TRUE(EmptyArray(at));
             }
             FreeTripleArray(&at);
         }},
        {"CreatePtrArray", [&] { return (s = CreatePtrArray(5, DestroyI16ArrayRecord, &pa)) == FQ_OK; },
         [&](const support::FaultRun& r) {
             expectStatus(r);
             if (r.met) {
                 EXPECT_TRUE(pa.data == nullptr && pa.count == 0 && pa.capacity == 0);
             }
             FreePtrArray(&pa);
         }},
        {"CloneI16Array", [&] { return (c16 = CloneI16Array(&src16)) != nullptr; },
         [&](const support::FaultRun& r) {
             if (r.met) {
                 EXPECT_EQ(c16, nullptr);
             }
             // A clone is two heap blocks, the header and its elements. The elements go first
             // because their address is stored in the header, and the comma keeps both calls under
             // the one condition.
             if (c16 != nullptr) FreeI16Array(c16), MemFree(c16);
         }},
        {"ClonePairArray", [&] { return (cp = ClonePairArray(&srcP)) != nullptr && cp->capacity == 4; },
         [&](const support::FaultRun& r) {
             // A refused element block hands back the new header empty.
             if (r.met && cp != nullptr) {
                 EXPECT_TRUE(EmptyArray(*cp));
             }
             // Tests cp and not r.met, because this clone can be non-null after a refusal. The
             // header then still has to be freed, or it would be left on the heap. For the same
             // reason the body asks for capacity 4 and does not take a non-null pointer as
             // success.
             if (cp != nullptr) FreePairArray(cp), MemFree(cp);
         }},
        {"CloneTripleArray", [&] { return (ct = CloneTripleArray(&srcT)) != nullptr; },
         [&](const support::FaultRun& r) {
             if (r.met) {
                 EXPECT_EQ(ct, nullptr);
             }
             if (ct != nullptr) FreeTripleArray(ct), MemFree(ct);
         }},
    });
    FreeI16Array(&src16);
    FreePairArray(&srcP);
    FreeTripleArray(&srcT);
}

// The graph is shared by all the cases, so a check that follows a change has to undo it. The
// expected numbers rest on two components, nodes 0-1-2 and nodes 3-4: three nodes are reachable
// from node 2, nodes 0 and 2 are connected, and the component count is 2.
TEST(AllocFaults, Graph) {
    FqStatus s = FQ_OK;
    int16_t n = 0;
    Graph g, made;
    ASSERT_EQ(CreateGraph(6, &g), FQ_OK);
    // Five nodes in a graph made for six: slot 5 stays free for the AddGraphNode and
    // MergeGraphNode cases.
    for (uint16_t i = 0; i < 5; i++) ASSERT_EQ(AddGraphNode(i, &g), FQ_OK);
    // The first argument is the edge's own id, the next two are its ends. The ids 0, 3 and 5 are
    // not consecutive, and FindGraphEdge answers with this id.
    ASSERT_EQ(AddGraphEdge(0, 0, 1, &g), FQ_OK);
    ASSERT_EQ(AddGraphEdge(3, 1, 2, &g), FQ_OK);
    ASSERT_EQ(AddGraphEdge(5, 3, 4, &g), FQ_OK);
    I16Array out, sizes, labels;
    ASSERT_EQ(CreateI16Array(6, &out), FQ_OK);
    ASSERT_EQ(CreateI16Array(6, &sizes), FQ_OK);
    ASSERT_EQ(CreateI16Array(6, &labels), FQ_OK);
    // Serves the operations that return a status. AreNodesConnected and CountComponents return a
    // number instead, so their checks expect 0 after a refusal.
    auto expectStatus = [&](const support::FaultRun& r) { EXPECT_EQ(s, r.met ? FQ_ERR_PARAM : FQ_OK); };
    RunAll({
        {"CreateGraph", [&] { return (s = CreateGraph(8, &made)) == FQ_OK; },
         [&](const support::FaultRun& r) {
             expectStatus(r);
             if (r.met) {
                 // Nodes and edges have separate blocks. When the second is refused the first must
                 // have been given back, so both pointers are looked at.
                 EXPECT_TRUE(made.nodes.data == nullptr && made.edges.data == nullptr && made.nodes.count == 0);
             }
             FreeGraph(&made);
         }},
        {"AddGraphNode", [&] { return (s = AddGraphNode(5, &g)) == FQ_OK; },
         [&](const support::FaultRun& r) {
             expectStatus(r);
             // The slot must be filled exactly when nothing was refused: a failed add may not
             // leave half a node behind.
             EXPECT_EQ(g.nodes.data[5] != nullptr, !r.met);
             // Frees slot 5 again for the next run. A node left there would also stand alone as a
             // third component and upset the count of 2.
             DeleteGraphNode(5, &g);
         }},
        {"AddGraphEdge", [&] { return (s = AddGraphEdge(9, 2, 4, &g)) == FQ_OK; },
         [&](const support::FaultRun& r) {
             expectStatus(r);
             EXPECT_EQ(FindGraphEdge(&g, 2, 4), r.met ? -1 : 9);
             // Edge 9 joins the two components. Left in place, it would turn the expected count of
             // 2 into 1 and make five nodes reachable from node 2.
             DeleteGraphEdge(9, &g);
         }},
        {"MarkReachable",
         [&] {
             // Marks from an earlier run are wiped first, so that each run starts from the same
             // state.
             FillI16Array(0, &out);
             return (s = MarkReachable(&g, 0, &out)) == FQ_OK;
         },
         expectStatus},
        {"ListReachableNodes", [&] { return (s = ListReachableNodes(&g, 2, &out)) == FQ_OK && out.count == 3; },
         expectStatus},
        {"AreNodesConnected", [&] { return (n = AreNodesConnected(&g, 0, 2)) == 1; },
         [&](const support::FaultRun& r) { EXPECT_EQ(n, r.met ? 0 : 1); }},
        {"LabelComponents", [&] { return (s = LabelComponents(&g, &sizes, &labels)) == FQ_OK; }, expectStatus},
        {"ListComponentRoots", [&] { return (s = ListComponentRoots(&g, &out)) == FQ_OK; }, expectStatus},
        {"CountComponents", [&] { return (n = CountComponents(&g)) == 2; },
         [&](const support::FaultRun& r) { EXPECT_EQ(n, r.met ? 0 : 2); }},
        // Onto itself: the edges keep their ends.
        {"RetargetNodeEdges", [&] { return (s = RetargetNodeEdges(1, 1, &g)) == FQ_OK; }, expectStatus},
        {"MergeGraphNode", [&] { return (s = MergeGraphNode(4, 5, &g)) == FQ_OK; },
         [&](const support::FaultRun& r) {
             expectStatus(r);
             // Edge 5 joins nodes 3 and 4. A merge of 4 into 5 moves that end and keeps the id, so
             // the edge is found between 3 and 5; after a refusal it must still be found between 3
             // and 4.
             EXPECT_EQ(FindGraphEdge(&g, 3, r.met ? 4 : 5), 5);
             if (!r.met) {
                 // Needed only after a success, since a refused merge has moved nothing. Without
                 // it the next run would start with the edge already on node 5.
                 ASSERT_EQ(MergeGraphNode(5, 4, &g), FQ_OK);  // back again
             }
         }},
    });
    FreeI16Array(&out);
    FreeI16Array(&sizes);
    FreeI16Array(&labels);
    FreeGraph(&g);
}

TEST(AllocFaults, Curves) {
    FqStatus s = FQ_OK;
    LookupCurve c, grown;
    const Pair16 pts[] = {{0, 0}, {1, 5}, {2, 7}, {3, 8}};
    // Made with two of the four points, so that setting all four later has to enlarge the array.
    ASSERT_EQ(CreateCurve(pts, 2, 1, &grown), FQ_OK);
    // Shared by the four creators, which all write to c and s. Freeing c at the end of each check
    // leaves it ready for the next creator.
    auto expectEmpty = [&](const support::FaultRun& r) {
        EXPECT_EQ(s, r.met ? FQ_ERR_PARAM : FQ_OK);
        if (r.met) {
            EXPECT_TRUE(EmptyArray(c.points));
        }
        FreeCurve(&c);
    };
    RunAll({
        {"CreateCurve", [&] { return (s = CreateCurve(pts, 4, 1, &c)) == FQ_OK; }, expectEmpty},
        {"CreateCurve with a step", [&] { return (s = CreateCurve(pts, 4, 1, 9, &c)) == FQ_OK; }, expectEmpty},
        {"CreateExpCurve", [&] { return (s = CreateExpCurve(10, 3, 1, &c)) == FQ_OK; }, expectEmpty},
        {"CreateLogCurve", [&] { return (s = CreateLogCurve(&c)) == FQ_OK; }, expectEmpty},
        {"SetCurvePoints growing the array", [&] { return (s = SetCurvePoints(pts, 4, 1, &grown)) == FQ_OK; },
         [&](const support::FaultRun& r) {
             EXPECT_EQ(s, r.met ? FQ_ERR_PARAM : FQ_OK);
             if (r.met) {
                 // A refused enlargement does not keep the old curve: the two points it held are
                 // gone and the point list is empty.
                 EXPECT_TRUE(EmptyArray(grown.points));
             }
             FreeCurve(&grown);
             // Back to two points, so that the next run has to grow the array again. This
             // allocates right after a refused run, so it relies on refusals no longer being in
             // force while a check runs.
             ASSERT_EQ(CreateCurve(pts, 2, 1, &grown), FQ_OK);
         }},
    });
    FreeCurve(&grown);
}

// Gives h all three lists.
void GiveLists(MatchHypothesis* h) {
    // Makes patchValues and patchPoses. The third list, patchPoints, is not made by this call and
    // follows by hand, first its header on the heap and then its elements.
    PrepareHypothesisLists(3, h);
    h->patchPoints = static_cast<PairArray*>(MemAlloc(sizeof(PairArray)));
    ASSERT_NE(h->patchPoints, nullptr);
    ASSERT_EQ(CreatePairArray(2, h->patchPoints), FQ_OK);
}

// Cloning and moving hand the lists over instead of copying them. The checks therefore carry them
// back to their first owner, or the next run would work on a source without lists.
TEST(AllocFaults, Hypotheses) {
    FqStatus s = FQ_OK;
    MatchHypothesis source, fresh;
    InitHypothesis(&source);
    InitHypothesis(&fresh);
    GiveLists(&source);
    MatchHypothesis* clone = nullptr;
    HypothesisPtrList ptrs, from, to;
    ASSERT_EQ(InitHypothesisPtrList(3, &from), FQ_OK);
    // Here from is filled with three hypotheses, while to below gets room for three and stays
    // without any, ready to be filled by the cases.
    ASSERT_EQ(FillHypothesisPtrList(3, &from), FQ_OK);
    for (int i = 0; i < 3; i++) GiveLists(from.items[i]);
    ASSERT_EQ(InitHypothesisPtrList(3, &to), FQ_OK);
    SegmentHypothesis seg, segFrom, segTo;
    ASSERT_EQ(InitSegmentHypothesisWith(2, &segFrom), FQ_OK);
    // At this point fresh has been given no lists, so this clone takes nothing away from it.
    segFrom.subHypotheses.items[1] = CloneHypothesis(&fresh);
    ASSERT_EQ(InitSegmentHypothesisWith(2, &segTo), FQ_OK);
    SegmentHypothesisList segList;
    HypothesisList list, kept;
    HypothesisList* listClone = nullptr;
    ASSERT_EQ(InitHypothesisList(3, &kept), FQ_OK);
    ASSERT_EQ(ResetHypothesisList(2, &kept), FQ_OK);
    auto expectStatus = [&](const support::FaultRun& r) { EXPECT_EQ(s, r.met ? FQ_ERR_PARAM : FQ_OK); };
    RunAll({
        {"CloneHypothesis", [&] { return (clone = CloneHypothesis(&source)) != nullptr; },
         [&](const support::FaultRun& r) {
             if (r.met) {
                 // Refused: the source keeps its lists.
                 EXPECT_EQ(clone, nullptr);
                 EXPECT_NE(source.patchValues, nullptr);
             }
             if (clone != nullptr) {
                 // Must come before the release: the clone holds the lists that source had, and
                 // releasing it first would destroy them.
                 MoveHypothesis(clone, &source);  // the lists go home
                 ReleaseHypothesis(clone);
                 MemFree(clone);
             }
         }},
        {"PrepareHypothesisLists",
         [&] {
             // This call reports no status, so the body judges success by both lists being there
             // with capacity 4.
             PrepareHypothesisLists(4, &fresh);
             return fresh.patchValues != nullptr && fresh.patchValues->capacity == 4 && fresh.patchPoses != nullptr &&
                    fresh.patchPoses->capacity == 4;
         },
         [&](const support::FaultRun&) {
             // Each list is there with its capacity, or empty.
             EXPECT_TRUE(fresh.patchValues == nullptr || fresh.patchValues->capacity == 4 ||
                         Empty(*fresh.patchValues));
             EXPECT_TRUE(fresh.patchPoses == nullptr || fresh.patchPoses->capacity == 4 ||
                         EmptyArray(*fresh.patchPoses));
             // Drops the lists so that the next run has to make both of them anew.
             ReleaseHypothesis(&fresh);
         }},
        {"InitHypothesisPtrList", [&] { return (s = InitHypothesisPtrList(4, &ptrs)) == FQ_OK; },
         [&](const support::FaultRun& r) {
             expectStatus(r);
             if (r.met) {
                 EXPECT_TRUE(ptrs.items == nullptr && ptrs.capacity == 0);
             }
             FreeHypothesisPtrList(&ptrs);
         }},
        {"FillHypothesisPtrList", [&] { return (s = FillHypothesisPtrList(3, &to)) == FQ_OK; },
         [&](const support::FaultRun& r) {
             expectStatus(r);
             // The count says how many were made.
             for (int i = 0; i < to.count; i++) EXPECT_NE(to.items[i], nullptr);
             if (r.met) {
                 // A refused fill stops short of three but keeps and counts what it had made, so
                 // count remains the bound for reading and clearing the list.
                 EXPECT_LT(to.count, 3);
             }
             ClearHypothesisPtrList(&to);
         }},
        {"MoveHypothesisPtrList", [&] { return (s = MoveHypothesisPtrList(&from, &to)) == FQ_OK; },
         [&](const support::FaultRun& r) {
             expectStatus(r);
             if (r.met) {
                 EXPECT_LT(to.count, 3);
             }
             // Moves back as many as had arrived, to the same index. After a refusal part way the
             // remaining ones had not left from, so all three must own their values again in the
             // loop below.
             for (int i = 0; i < to.count; i++) MoveHypothesis(to.items[i], from.items[i]);
             // Only after the lists have gone back, since clearing destroys the hypotheses in to
             // with whatever they still hold.
             ClearHypothesisPtrList(&to);
             for (int i = 0; i < 3; i++) EXPECT_NE(from.items[i]->patchValues, nullptr) << i;
         }},
        {"InitSegmentHypothesisWith", [&] { return (s = InitSegmentHypothesisWith(15, &seg)) == FQ_OK; },
         [&](const support::FaultRun& r) {
             expectStatus(r);
             if (r.met) {
                 EXPECT_EQ(seg.subHypotheses.capacity, 0);
             }
             ReleaseSegmentHypothesis(&seg);
         }},
        {"MoveSegmentHypothesis", [&] { return (s = MoveSegmentHypothesis(&segFrom, &segTo)) == FQ_OK; },
         [&](const support::FaultRun& r) {
             expectStatus(r);
             // Drops just the moved sub-hypotheses. segTo itself serves the following runs and is
             // released at the end of the test.
             ClearHypothesisPtrList(&segTo.subHypotheses);
         }},
        {"InitSegmentHypothesisList", [&] { return (s = InitSegmentHypothesisList(4, &segList)) == FQ_OK; },
         [&](const support::FaultRun& r) {
             expectStatus(r);
             if (r.met) {
                 EXPECT_TRUE(segList.items == nullptr && segList.capacity == 0);
             }
             FreeSegmentHypothesisList(&segList);
         }},
        {"InitHypothesisList", [&] { return (s = InitHypothesisList(4, &list)) == FQ_OK; },
         [&](const support::FaultRun& r) {
             expectStatus(r);
             FreeHypothesisList(&list);
         }},
        {"ResetHypothesisList", [&] { return (s = ResetHypothesisList(3, &kept)) == FQ_OK; },
         [&](const support::FaultRun& r) {
             expectStatus(r);
             for (int i = 0; i < kept.items.count; i++) EXPECT_NE(kept.items.items[i], nullptr);
             ClearHypothesisPtrList(&kept.items);
             // Puts the list back to the two hypotheses it had before the reset to three, whether
             // that reset succeeded or stopped early.
             ASSERT_EQ(FillHypothesisPtrList(2, &kept.items), FQ_OK);
         }},
        {"CloneHypothesisList", [&] { return (listClone = CloneHypothesisList(&kept)) != nullptr; },
         [&](const support::FaultRun& r) {
             if (r.met) {
                 EXPECT_EQ(listClone, nullptr);
             }
             if (listClone != nullptr) FreeHypothesisList(listClone), MemFree(listClone);
         }},
    });
    ReleaseHypothesis(&source);
    ReleaseHypothesis(&fresh);
    FreeHypothesisPtrList(&from);
    FreeHypothesisPtrList(&to);
    ReleaseSegmentHypothesis(&segFrom);
    ReleaseSegmentHypothesis(&segTo);
    FreeHypothesisList(&kept);
}

TEST(AllocFaults, Maps) {
    FqStatus s = FQ_OK;
    I16Map m16, a, b;
    I32Map m32, smooth;
    ByteMap mb;
    ASSERT_EQ(CreateI16Map(4, 5, &a), FQ_OK);
    ASSERT_EQ(CreateI16Map(4, 5, &b), FQ_OK);
    FillI16Map(3, &a);
    FillI16Map(-2, &b);
    // One cell that differs from the constant 3, so the differences taken from this map are not
    // all zero.
    a.data[7] = 250;
    ASSERT_EQ(CreateI32Map(4, 4, &smooth), FQ_OK);
    std::vector<int32_t> before;
    I32Map* product = nullptr;
    I16Map* made = nullptr;
    // Generic over the map type, with the matching free function passed in. The map is freed on
    // both paths, which lets CreateByteMap and AllocByteMap share mb.
    auto expectEmpty = [&](const support::FaultRun& r, auto& map, auto freeMap) {
        EXPECT_EQ(s, r.met ? FQ_ERR_PARAM : FQ_OK);
        if (r.met) {
            EXPECT_TRUE(EmptyMap(map));
        }
        freeMap(&map);
    };
    // Builds the whole case for functions that return a new map or null. The body takes make by
    // value, because the parameter is gone once madeMap returns and the body runs later; made
    // outlives the runs and is taken by reference.
    auto madeMap = [&](const char* name, std::function<I16Map*()> make) {
        return Creation{name, [&, make] { return (made = make()) != nullptr; },
                        [&](const support::FaultRun& r) {
                            if (r.met) {
                                EXPECT_EQ(made, nullptr);
                            }
                            if (made != nullptr) FreeI16Map(made), MemFree(made);
                        }};
    };
    RunAll({
        {"CreateI16Map", [&] { return (s = CreateI16Map(10, 10, &m16)) == FQ_OK; },
         [&](const support::FaultRun& r) { expectEmpty(r, m16, FreeI16Map); }},
        {"CreateI32Map", [&] { return (s = CreateI32Map(10, 10, &m32)) == FQ_OK; },
         [&](const support::FaultRun& r) { expectEmpty(r, m32, FreeI32Map); }},
        {"CreateByteMap", [&] { return (s = CreateByteMap(10, 10, &mb)) == FQ_OK; },
         [&](const support::FaultRun& r) { expectEmpty(r, mb, FreeByteMap); }},
        {"AllocByteMap", [&] { return (s = AllocByteMap(200, 200, &mb)) == FQ_OK; },
         [&](const support::FaultRun& r) { expectEmpty(r, mb, FreeByteMap); }},
        {"MultiplyI16Maps", [&] { return (product = MultiplyI16Maps(&a, &b)) != nullptr; },
         [&](const support::FaultRun& r) {
             if (r.met) {
                 EXPECT_EQ(product, nullptr);
             }
             if (product != nullptr) FreeI32Map(product), MemFree(product);
         }},
        {"SmoothI32Map",
         [&] {
             // Smoothing returns no status, so its effect is read from the data: a lone 1600 among
             // zeros has to change when smoothed, and an unchanged 1600 means it was refused. The
             // map is set up again in each run because a successful one alters it.
             FillI32Map(0, &smooth);
             smooth.data[5] = 1600;
             SmoothI32Map(&smooth);
             return smooth.data[5] != 1600;
         },
         [&](const support::FaultRun& r) {
             // Refused: the map is left as it was.
             if (r.met) {
                 EXPECT_EQ(smooth.data[5], 1600);
             }
         }},
        madeMap("GradientX", [&] { return GradientX(&a, 1); }),
        madeMap("GradientY", [&] { return GradientY(&a, 0); }),
        madeMap("WrappedDiffX", [&] { return WrappedDiffX(&a); }),
        madeMap("WrappedDiffY", [&] { return WrappedDiffY(&a); }),
    });
    FreeI16Map(&a);
    FreeI16Map(&b);
    FreeI32Map(&smooth);
}

}  // namespace
