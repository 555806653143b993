/*
 * Gives each test an empty scratch folder in the system temporary directory, named by suite, test
 * and process, plus helpers that write and read whole files in binary mode.
 */
#pragma once
// A fresh folder per test, with a program file path inside it, removed afterwards.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quorvanta::testy {

inline std::filesystem::path nowy_folder() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // The process id keeps two processes running the same test from sharing a folder.
  std::string nazwa = std::string("qv-") + test->test_suite_name() + "-" + test->name() + "-" + std::to_string(::getpid());
  // Parameterized suite and test names contain '/', which would otherwise add path levels.
  for (char& c : nazwa)
    if (c == '/') c = '_';
  auto folder = std::filesystem::temp_directory_path() / nazwa;
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

inline void zapisz(const std::filesystem::path& sciezka, std::string_view tresc) {
  // The temporary stream closes at the end of this statement, so the bytes are written before
  // return; an existing file is truncated.
  std::ofstream(sciezka, std::ios::binary) << tresc;
}

inline std::string odczytaj(const std::filesystem::path& sciezka) {
  std::ifstream plik(sciezka, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(plik), {});
}

}  // namespace quorvanta::testy
