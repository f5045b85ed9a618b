// A hub checkpoint and the converted folder of the same weights must give the same model: the
// tensors under the converted names byte for byte, the same decoding ids and vocabulary; the
// export writes what the converter writes; broken checkpoints are refused by name.

#include "model/checkpoint.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model/export.h"
#include "model/model_file.h"
#include "model/model_folder.h"
#include "model/safetensors.h"
#include "model/whisper_weights.h"
#include "param_name.h"
#include "recognizer/recognizer.h"
#include "tools/make-test-model/test_model.h"

namespace recognizer::model {
namespace {

namespace fs = std::filesystem;
using test_model::StorageType;
using test_model::TestModelLayout;
using ::testing::HasSubstr;

// Builds a fresh model folder named after the test. Dimensions and seed are the same in each call,
// so two calls that differ only in `layout` hold the same weights and can be compared tensor by
// tensor. Changing an option for one layout alone would break those comparisons.
fs::path make_model(const std::string& name, TestModelLayout layout, StorageType dtype) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("checkpoint_" + name);
  // Clears what an earlier run left. The layout is judged by the files present, so a stale
  // model.bin beside a checkpoint would change the result.
  fs::remove_all(dir);
  test_model::TestModelOptions options;
  options.tiny_vocabulary = true;
  options.dims.n_audio_ctx = 64;
  options.dims.n_text_ctx = 32;
  options.seed = 11;
  options.layout = layout;
  options.dtype = dtype;
  test_model::write_test_model(dir, options);
  return dir;
}

// Reads in binary mode so that line endings are compared as stored, on Windows too. A file that
// cannot be opened gives an empty string, not an error.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every variable of `expected` (a converted model.bin) is in `actual` with the same name, shape,
// type and bytes, and nothing else is.
void expect_same_tensors(const ModelFile& expected, const TensorSource& actual,
                         const std::vector<VariableInfo>& actual_variables) {
  // Equal counts together with the lookup of each expected name below rule out extra tensors. A
  // failed ASSERT here leaves only this helper; the calling test goes on.
  ASSERT_EQ(expected.variables().size(), actual_variables.size());
  for (const VariableInfo& e : expected.variables()) {
    SCOPED_TRACE(e.name);
    const VariableInfo* a = actual.find(e.name);
    // Fatal because the lines below dereference the pointer.
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->shape, e.shape);
    EXPECT_EQ(a->dtype, e.dtype);
    // Compared inside EXPECT_TRUE so that a mismatch prints the tensor name from the trace and not
    // the buffers.
    EXPECT_TRUE(actual.read_bytes(*a) == expected.read_bytes(e));
  }
  // Aliases are kept apart from the variables, so the count above does not cover them. The check
  // is that `actual` knows the same name as an alias.
  for (const auto& [alias, target] : expected.aliases()) EXPECT_TRUE(actual.is_alias(alias));
}

// Carries no state: it only lets the test body run once for float16 and once for float32 storage.
class BothLayouts : public ::testing::TestWithParam<StorageType> {};

TEST_P(BothLayouts, GiveTheSameTensorsIdsAndVocabulary) {
  // The type goes into the folder names, so the two instances never write to the same folder, even
  // when they run at the same time.
  const char* dtype = GetParam() == StorageType::float16 ? "f16" : "f32";
  const fs::path converted =
      make_model(std::string("converted_") + dtype, TestModelLayout::converted, GetParam());
  const fs::path hub =
      make_model(std::string("hub_") + dtype, TestModelLayout::transformers, GetParam());
  // Checked first and fatally: if the folder were taken for another layout, the comparisons below
  // would say nothing about reading a hub checkpoint.
  ASSERT_EQ(model_layout(hub), ModelLayout::transformers);

  // First comparison: the raw level. The checkpoint presents its tensors under the converted
  // names, in the stored type, before anything is loaded as floats.
  const Checkpoint checkpoint = open_checkpoint(hub);
  const ModelFile file = ModelFile::open(converted / "model.bin");
  expect_same_tensors(file, *checkpoint.tensors, checkpoint.tensors->variables());

  // Second comparison: the loaded level. Both folders are loaded as float32 whatever they store,
  // so the float16 instance also goes through widening.
  const WhisperModelFolder a = load_whisper_folder(converted, ComputeType::float32);
  const WhisperModelFolder b = load_whisper_folder(hub, ComputeType::float32);
  EXPECT_EQ(b.vocabulary, a.vocabulary);
  EXPECT_EQ(b.config.suppress_ids, a.config.suppress_ids);
  EXPECT_EQ(b.config.suppress_ids_begin, a.config.suppress_ids_begin);
  EXPECT_EQ(b.config.lang_ids, a.config.lang_ids);
  EXPECT_EQ(b.config.alignment_heads, a.config.alignment_heads);
  EXPECT_EQ(b.weights.layer_norm_epsilon, a.weights.layer_norm_epsilon);
  EXPECT_EQ(b.weights.token_embedding.weight, a.weights.token_embedding.weight);
  // The query, key and value projections are separate tensors in the hub layout and one fused
  // tensor here. The hub side has no k_proj.bias (the extra_tensor case below depends on that), so
  // the key part of this bias has to be supplied while fusing. Layer 1 is used so that a mistake
  // in the layer index shows too.
  EXPECT_EQ(b.weights.decoder_layers[1].self_attention.qkv.bias,
            a.weights.decoder_layers[1].self_attention.qkv.bias);
  // Whisper shares the output projection with the token embedding, so a separate one must not
  // appear after loading.
  EXPECT_FALSE(b.weights.separate_projection.has_value());
  // The vocabulary read on its own must agree with the one that comes with a full load.
  EXPECT_EQ(read_vocabulary(hub), a.vocabulary);
}

INSTANTIATE_TEST_SUITE_P(Storage, BothLayouts,
                         ::testing::Values(StorageType::float16, StorageType::float32));

// Splits one checkpoint into two shards with an index, then opens both forms and compares them by
// converted name. The single file serves as the reference, so the test needs no expected values of
// its own.
TEST(Checkpoint, ShardsGiveTheSameTensorsAsOneFile) {
  const fs::path hub = make_model("sharded", TestModelLayout::transformers, StorageType::float32);
  const SafetensorsFile whole = SafetensorsFile::open(hub / "model.safetensors");
  std::vector<VariableData> parts[2];
  nlohmann::json map;
  // Deals the tensors out in turn: 0, 2, 4 go to the first shard and 1, 3, 5 to the second.
  // Neighbours in the file therefore land in different shards, and a fused tensor may need parts
  // from both.
  for (size_t i = 0; i < whole.tensors().size(); ++i) {
    const VariableInfo& t = whole.tensors()[i];
    const std::string shard =
        i % 2 ? "model-00002-of-00002.safetensors" : "model-00001-of-00002.safetensors";
    parts[i % 2].push_back({t.name, t.shape, t.dtype, whole.read_bytes(t)});
    // The index maps the hub name of a tensor to its shard file, so it must follow the same choice
    // as `parts`.
    map[t.name] = shard;
  }
  // The shards go into a folder of their own: the open single file could not be removed on
  // Windows.
  const fs::path shards = hub.parent_path() / (hub.filename().string() + "_shards");
  fs::remove_all(shards);
  fs::create_directories(shards);
  // Copied only when present, so the shard folder has the same side files as the original,
  // whichever of them the generator wrote.
  for (const char* name : {"config.json", "generation_config.json", "tokenizer.json"})
    if (fs::exists(hub / name)) fs::copy_file(hub / name, shards / name);
  write_safetensors(shards / "model-00001-of-00002.safetensors", parts[0]);
  write_safetensors(shards / "model-00002-of-00002.safetensors", parts[1]);
  // The temporary stream is closed at the end of this statement, so the index is complete on disk
  // before the folder is opened. total_size is 0 and not the real sum: opening must not depend on
  // it.
  std::ofstream(shards / "model.safetensors.index.json")
      << nlohmann::json{{"metadata", {{"total_size", 0}}}, {"weight_map", map}}.dump();
  const Checkpoint single = open_checkpoint(hub);
  ASSERT_EQ(model_layout(shards), ModelLayout::transformers);
  const Checkpoint sharded = open_checkpoint(shards);
  // With equal counts, finding each name of the single file in the sharded set shows that both
  // have the same tensors.
  ASSERT_EQ(sharded.tensors->variables().size(), single.tensors->variables().size());
  for (const VariableInfo& v : single.tensors->variables()) {
    const VariableInfo* s = sharded.tensors->find(v.name);
    ASSERT_NE(s, nullptr) << v.name;
    EXPECT_TRUE(sharded.tensors->read_bytes(*s) == single.tensors->read_bytes(v)) << v.name;
  }
}

// The export of a float16 checkpoint is the converted folder of the same float16 weights.
TEST(Export, WritesWhatTheConvertedLayoutHolds) {
  const fs::path hub =
      make_model("export_hub", TestModelLayout::transformers, StorageType::float16);
  const fs::path converted =
      make_model("export_converted", TestModelLayout::converted, StorageType::float16);
  const fs::path out = fs::path(::testing::TempDir()) / "checkpoint_exported";
  // The output folder must not exist beforehand, because the export refuses a place that is
  // already taken, as the end of this test checks.
  fs::remove_all(out);
  export_converted_model(hub, out);
  ASSERT_EQ(model_layout(out), ModelLayout::converted);
  // These files are compared as text, so key order, spacing and line ends count, not just the
  // parsed values.
  for (const char* name : {"config.json", "vocabulary.txt", "tokenizer.json"})
    EXPECT_EQ(read_text(out / name), read_text(converted / name)) << name;
  const ModelFile expected = ModelFile::open(converted / "model.bin");
  const ModelFile exported = ModelFile::open(out / "model.bin");
  expect_same_tensors(expected, exported, exported.variables());
  // `+=` appends to the last name without a separator, giving the sibling
  // checkpoint_exported.partial. The copy is needed because `+=` changes the path it is called on.
  // A finished export must leave no such folder.
  EXPECT_FALSE(fs::exists(fs::path(out) += ".partial"));

  // A second export to the same place must not touch what is there.
  const std::string before = read_text(out / "config.json");
  EXPECT_THROW(export_converted_model(hub, out), RecognizerError);
  EXPECT_EQ(read_text(out / "config.json"), before);
}

TEST(Export, OfABrokenCheckpointLeavesNoFolder) {
  const fs::path hub =
      make_model("export_broken", TestModelLayout::transformers, StorageType::float32);
  // Replaces just the weights, so config.json and the tokenizer remain good and the failure comes
  // from the tensors. The text is exactly eight bytes, the size of the length field that opens a
  // safetensors file; read as little-endian it claims a header of about 2.4e18 bytes.
  std::ofstream(hub / "model.safetensors", std::ios::binary | std::ios::trunc) << "garbage!";
  const fs::path out = fs::path(::testing::TempDir()) / "checkpoint_export_broken_out";
  fs::remove_all(out);
  EXPECT_THROW(export_converted_model(hub, out), RecognizerError);
  // After a failure neither the final folder nor its .partial sibling may remain, or a
  // half-written model could be taken for a whole one.
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(fs::path(out) += ".partial"));
}

// ---- checkpoints that must be refused, each naming what is wrong ----

std::vector<VariableData> read_all(const fs::path& file) {
  // The file object is local, so it is gone before edit_tensors writes to the same path; the
  // returned entries hold their own bytes.
  const SafetensorsFile f = SafetensorsFile::open(file);
  std::vector<VariableData> out;
  for (const VariableInfo& t : f.tensors())
    out.push_back({t.name, t.shape, t.dtype, f.read_bytes(t)});
  return out;
}

// Reads all tensors, lets `edit` change the list and writes the file anew. Offsets are laid out
// again by the writer, so an edit that changes a type or shape must also resize `data` to fit if
// the file itself is to stay well formed.
void edit_tensors(const fs::path& dir,
                  const std::function<void(std::vector<VariableData>&)>& edit) {
  std::vector<VariableData> tensors = read_all(dir / "model.safetensors");
  edit(tensors);
  write_safetensors(dir / "model.safetensors", tensors);
}

// Parses, edits and replaces the whole file. The text is read completely before the stream
// truncates it.
void edit_json(const fs::path& file, const std::function<void(nlohmann::json&)>& edit) {
  nlohmann::json json = nlohmann::json::parse(read_text(file));
  edit(json);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << json.dump();
}

// The pointer goes into the vector, so a push_back or erase may invalidate it. Returns null when
// the name is absent, which the cases below do not check.
VariableData* named(std::vector<VariableData>& tensors, const std::string& name) {
  for (auto& t : tensors)
    if (t.name == name) return &t;
  return nullptr;
}

// One way to spoil a good checkpoint. `damage` gets the folder of a freshly made model, and `name`
// also becomes part of that folder's name, so it must be unique and fit for a path.
struct BrokenCase {
  const char* name;
  std::function<void(const fs::path&)> damage;
  std::vector<const char*> message;  // substrings the error must contain
};

class BrokenCheckpoint : public ::testing::TestWithParam<BrokenCase> {};

// Makes a good checkpoint, damages it and expects the load to fail with each listed text in the
// message. An exception of another type is not caught here and fails the test by itself.
TEST_P(BrokenCheckpoint, IsRefusedNamingTheFault) {
  const BrokenCase& c = GetParam();
  const fs::path hub = make_model(std::string("broken_") + c.name, TestModelLayout::transformers,
                                  StorageType::float32);
  c.damage(hub);
  try {
    load_whisper_folder(hub, ComputeType::float32);
    ADD_FAILURE() << "loaded";
  } catch (const RecognizerError& e) {
    for (const char* part : c.message) EXPECT_THAT(e.what(), HasSubstr(part));
  }
}

// A hub name, not a converted one: the errors must use the name a user finds in the checkpoint. It
// is one of the parts that are fused into a single tensor.
const char* kQ = "model.decoder.layers.1.self_attn.q_proj.weight";

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenCheckpoint,
    ::testing::Values(BrokenCase{"not_whisper",
                                 [](const fs::path& d) {
                                   // The rest of the folder is untouched, so the refusal must come
                                   // from model_type, and the message must quote its value.
                                   edit_json(d / "config.json",
                                             [](auto& j) { j["model_type"] = "bert"; });
                                 },
                                 {"не подходит как модель Whisper", "«bert»", "config.json"}},
                      BrokenCase{"missing_dimension",
                                 [](const fs::path& d) {
                                   edit_json(d / "config.json",
                                             [](auto& j) { j.erase("d_model"); });
                                 },
                                 {"d_model", "config.json"}},
                      BrokenCase{"missing_tensor",
                                 [](const fs::path& d) {
                                   // config.json still declares the layer, so the tensor is
                                   // expected and its absence is an error.
                                   edit_tensors(d, [](auto& t) {
                                     std::erase_if(t, [](auto& v) { return v.name == kQ; });
                                   });
                                 },
                                 {"нет тензора", kQ, "model.safetensors"}},
                      BrokenCase{"extra_tensor",
                                 [](const fs::path& d) {
                                   edit_tensors(d, [](auto& t) {
                                     // Copied before push_back, which may move the elements that
                                     // named() points into. The copy is then cut to a bias: one
                                     // dimension and four bytes per float32 element, so that the
                                     // file stays valid and only the name is wrong.
                                     VariableData extra = *named(t, kQ);
                                     extra.name = "model.decoder.layers.1.self_attn.k_proj.bias";
                                     extra.shape = {extra.shape[0]};
                                     extra.data.resize(static_cast<size_t>(extra.shape[0]) * 4);
                                     t.push_back(extra);
                                   });
                                 },
                                 {"лишний тензор", "model.decoder.layers.1.self_attn.k_proj.bias"}},
                      BrokenCase{"ill_shaped_tensor",
                                 [](const fs::path& d) {
                                   edit_tensors(d, [](auto& t) {
                                     VariableData* q = named(t, kQ);
                                     // Keeps the element count: 64x64 would become 64x32x2, still
                                     // 4096 elements. The byte count still fits the shape, so the
                                     // file opens and only the comparison with the model's
                                     // dimensions can refuse it.
                                     q->shape = {q->shape[1], q->shape[0] / 2, 2};
                                   });
                                 },
                                 {"у тензора", kQ, "форма"}},
                      BrokenCase{"mixed_types_in_a_fused_tensor",
                                 [](const fs::path& d) {
                                   edit_tensors(d, [](auto& t) {
                                     VariableData* q = named(t, kQ);
                                     // bfloat16 takes two bytes per element against four, so
                                     // halving the data keeps the shape true. The tensor is valid
                                     // alone but no longer has the type of the others it is fused
                                     // with.
                                     q->dtype = DType::bfloat16;
                                     q->data.resize(q->data.size() / 2);
                                   });
                                 },
                                 {"разных типов", kQ}},
                      BrokenCase{"vocabulary_smaller_than_the_weights",
                                 [](const fs::path& d) {
                                   // The edit is in config.json, yet the message must name
                                   // tokenizer.json, since the two have to agree on the number of
                                   // tokens.
                                   edit_json(d / "config.json",
                                             [](auto& j) { j["vocab_size"] = 300; });
                                 },
                                 {"tokenizer.json"}},
                      BrokenCase{"vocabulary_with_a_hole",
                                 [](const fs::path& d) {
                                   // Leaves the later ids as they are, so the vocabulary has a gap
                                   // at 220 and not just a shorter end.
                                   edit_json(d / "tokenizer.json",
                                             [](auto& j) { j["model"]["vocab"].erase("Ġ"); });
                                 },
                                 {"tokenizer.json", "у id 220 нет токена"}},
                      BrokenCase{"language_id_beyond_the_vocabulary",
                                 [](const fs::path& d) {
                                   edit_json(d / "generation_config.json",
                                             [](auto& j) { j["lang_to_id"]["<|xx|>"] = 100000; });
                                 },
                                 {"generation_config.json", "<|xx|>"}},
                      BrokenCase{"alignment_head_beyond_the_decoder",
                                 [](const fs::path& d) {
                                   edit_json(d / "generation_config.json", [](auto& j) {
                                     // The entry is a pair of decoder layer and head. Head 0
                                     // exists in any layer, so the fault lies in layer 7.
                                     j["alignment_heads"] = {{7, 0}};
                                   });
                                 },
                                 {"alignment_heads"}}),
    zt::test::NameOfCase());

// Loads the same folder twice, with and without generation_config.json, and expects equal
// settings. The first load must come before the removal, as it supplies the expected values.
TEST(Checkpoint, WithoutGenerationConfigFallsBackAsTheConverterDoes) {
  const fs::path hub =
      make_model("no_generation", TestModelLayout::transformers, StorageType::float32);
  const WhisperModelFolder with = load_whisper_folder(hub, ComputeType::float32);
  fs::remove(hub / "generation_config.json");
  // The file is optional: a folder without it still counts as a complete checkpoint.
  ASSERT_EQ(model_layout(hub), ModelLayout::transformers);
  const WhisperModelFolder without = load_whisper_folder(hub, ComputeType::float32);
  EXPECT_EQ(without.config.suppress_ids, with.config.suppress_ids);
  EXPECT_EQ(without.config.suppress_ids_begin, with.config.suppress_ids_begin);
  EXPECT_EQ(without.config.lang_ids, with.config.lang_ids);
  EXPECT_EQ(without.config.alignment_heads, with.config.alignment_heads);
}

}  // namespace
}  // namespace recognizer::model
