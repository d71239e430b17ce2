/*
 * Pins the paths chosen for annotated copies, for one image and for several, along with the
 * helpers that judge file suffixes and backend names. The tests compare computed paths only and
 * create none of the files they name.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/copy_paths.hpp"
#include "cli/recognition.hpp"

namespace fs = std::filesystem;
using vt::cli::AnnotatedCopyPaths;

// With a count of 1 the output is the file itself, whatever the image's own extension. A bare
// "x.png" has no parent, so there is no folder to report.
TEST(CopyPaths, SingleImageUsesOutputAndItsParent) {
  AnnotatedCopyPaths copies("res/x.png", 1);
  ASSERT_TRUE(copies.folder());
  EXPECT_EQ(*copies.folder(), fs::path("res"));
  EXPECT_EQ(copies.path_for("/a/car.jpg"), fs::path("res/x.png"));

  AnnotatedCopyPaths bare("x.png", 1);
  EXPECT_FALSE(bare.folder());
  EXPECT_EQ(bare.path_for("/a/car.jpg"), fs::path("x.png"));
}

// With two images "res/x.jpg" supplies only the folder and the extension; its stem "x" is dropped.
// Only the last suffix of an image is replaced, so "b.tar.png" keeps its ".tar".
TEST(CopyPaths, SeveralImagesBesideOutputWithItsExtension) {
  AnnotatedCopyPaths copies("res/x.jpg", 2);
  EXPECT_EQ(*copies.folder(), fs::path("res"));
  EXPECT_EQ(copies.path_for("/a/a.png"), fs::path("res/detected_a.jpg"));
  EXPECT_EQ(copies.path_for("/a/b.tar.png"), fs::path("res/detected_b.tar.jpg"));
}

TEST(CopyPaths, SeveralImagesIntoSuffixlessFolder) {
  AnnotatedCopyPaths copies("shots", 3);
  EXPECT_EQ(*copies.folder(), fs::path("shots"));
  EXPECT_EQ(copies.path_for("/a/a.jpg"), fs::path("shots/detected_a.jpg"));
  EXPECT_EQ(copies.path_for("/b/b.png"), fs::path("shots/detected_b.png"));
}

// The object remembers the names it has handed out, so the order of these calls matters. The
// second "car" takes "car_2", which pushes the real "car_2.jpg" to "car_2_2", and the third "car"
// moves on to "car_3".
TEST(CopyPaths, RepeatedNamesAreNumbered) {
  AnnotatedCopyPaths copies("out", 5);
  EXPECT_EQ(copies.path_for("/1/car.jpg"), fs::path("out/detected_car.jpg"));
  EXPECT_EQ(copies.path_for("/2/car.jpg"), fs::path("out/detected_car_2.jpg"));
  EXPECT_EQ(copies.path_for("/3/car_2.jpg"), fs::path("out/detected_car_2_2.jpg"));
  EXPECT_EQ(copies.path_for("/4/car.jpg"), fs::path("out/detected_car_3.jpg"));
  EXPECT_EQ(copies.path_for("/5/plate"), fs::path("out/detected_plate"));
}

TEST(Recognition, SuffixesAndBackends) {
  using vt::cli::path_suffix;
  EXPECT_EQ(path_suffix("a/photo.JPG"), ".JPG");
  // A leading dot marks a hidden name and a final dot has nothing after it, so neither starts a
  // suffix.
  EXPECT_EQ(path_suffix(".jpg"), "");
  EXPECT_EQ(path_suffix("name."), "");
  EXPECT_EQ(path_suffix("a.tar.gz"), ".gz");
  EXPECT_TRUE(vt::cli::is_image_suffix(".TIF"));
  EXPECT_FALSE(vt::cli::is_image_suffix(".gif"));
  EXPECT_EQ(vt::cli::factory_backend("directml"), "dml");
  EXPECT_EQ(vt::cli::factory_backend("cuda"), "cuda");
  EXPECT_EQ(vt::cli::factory_backend("cpu"), "cpu");
}
