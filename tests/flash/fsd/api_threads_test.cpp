// Several threads on one volume: writers of their own files, readers of a
// shared one, a search, size queries and the reclaim thread; the volume
// ends as the model says.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api_fixture.h"

namespace {

TEST_F(ApiTest, SeveralThreadsEndEqualToTheModel) {
    Boot();
    const Bytes shared = Fill(6000, 99);
    Put(P("\\shared"), shared);
    ASSERT_TRUE(CreateDirectoryW(P("\\w").c_str(), nullptr));
    // Each writer cycles through four file names, so twelve rounds write every name three times,
    // replacing or recreating it.
    constexpr int kWriters = 3, kRounds = 12;
    // The threads only count failures here, and one check after the joins judges them all.
    std::atomic<int> failures{0};
    std::atomic<bool> writing{true};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; w++)
        threads.emplace_back([&, w] {
            for (int round = 0; round < kRounds; round++) {
                std::u16string path = P(u"\\w\\t" + A(std::to_string(w)) + u"_" + A(std::to_string(round % 4)));
                HANDLE h = Open(path, GENERIC_WRITE, 0, CREATE_ALWAYS);
                if (h == INVALID_HANDLE_VALUE) {
                    failures++;
                    continue;
                }
                // Size and seed both depend on the round, and the seed on the writer too (at most
                // 2 * 16 + 11 = 43), so content left from another round or writer cannot pass for
                // the right one.
                Bytes b = Fill(500 + 300 * round, uint8_t(w * 16 + round));
                DWORD n = 0;
                if (!WriteFile(h, b.data(), DWORD(b.size()), &n, nullptr) || n != b.size()) failures++;
                if (!CloseHandle(h)) failures++;
                // Rounds 3, 7 and 11 delete the file written two rounds earlier, so slot 1 is
                // missing at the end.
                if (round % 4 == 3 && !DeleteFileW(P(u"\\w\\t" + A(std::to_string(w)) + u"_1").c_str())) failures++;
            }
        });
    std::thread reader([&] {
        while (writing) {
            HANDLE h = Open(P("\\shared"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
            if (h == INVALID_HANDLE_VALUE) {
                failures++;
                break;
            }
            Bytes b(shared.size());
            DWORD n = 0;
            if (!ReadFile(h, b.data(), DWORD(b.size()), &n, nullptr) || b != shared) failures++;
            if (GetFileSize(h, nullptr) != shared.size()) failures++;
            CloseHandle(h);
        }
    });
    std::thread searcher([&] {
        while (writing) {
            WIN32_FIND_DATAW d;
            HANDLE s = FindFirstFileW(P("\\w\\*").c_str(), &d);
            // The folder starts out empty, so a search that finds nothing is tried again and not
            // counted.
            if (s == INVALID_HANDLE_VALUE) continue;
            while (FindNextFileW(s, &d)) {
            }
            // Files come and go during the search, yet it must end in the ordinary way. The error
            // is read before FindClose can replace it.
            if (GetLastError() != ERROR_NO_MORE_FILES) failures++;
            if (!FindClose(s)) failures++;
        }
    });
    for (auto& t : threads) t.join();
    // Cleared only after the writers are done, so that both loops run beside them throughout.
    // Joining a loop before this would never return.
    writing = false;
    reader.join();
    searcher.join();
    EXPECT_EQ(failures.load(), 0);

    VolumeModel model;
    model.File(u"\\shared", shared);
    model.Dir(u"\\w");
    for (int w = 0; w < kWriters; w++)
        for (int slot : {0, 2, 3}) {
            // The last round that wrote the slot: 8, 10 and 11 for slots 0, 2 and 3.
            int round = kRounds - 4 + slot;
            model.File(u"\\w\\t" + A(std::to_string(w)) + u"_" + A(std::to_string(slot)),
                       Fill(500 + 300 * round, uint8_t(w * 16 + round)));
        }
    ExpectModel(model);
    // Power is cut without a shutdown, so what the closed files hold must already be on the
    // medium.
    Cycle(platform::storage::PowerCycle::Cut);
    ExpectModel(model);
}

}  // namespace
