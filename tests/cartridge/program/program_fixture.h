// The real program as a host drives it, against a fake model hub on
// 127.0.0.1 (VO_ENDPOINT) and a model cache of the test's own
// (VANTOREL_CACHE_DIR), both started and removed by the test.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "cartridge/repository/fake_hub.h"
#include "support/child_run.h"
#include "support/gguf_writer.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "support/test_host.h"
#include "trevik/cbor_value.h"

namespace cartridge {

// Caps of the program that several tests call, and the media of their arguments.
inline constexpr char kDownloadCap[] =
    R"(cap:in="media:enc=utf-8;model-spec";download-model;out="media:download-result;enc=utf-8;record")";
inline constexpr char kRefineCap[] =
    R"(cap:in="media:enc=utf-8;model-spec";refine-model-spec;out="media:fmt=json;record;refined-model-spec")";
inline constexpr char kSpecUrn[] = "media:enc=utf-8;model-spec";
inline constexpr char kPatternUrn[] = "media:enc=utf-8;media-urn";

class ProgramModelOpsTest : public ::testing::Test {
 protected:
  void start(trevik::NetworkPolicy policy = trevik::NetworkPolicy::Full) {
    auto started = test_support::TestHost::start(test_support::ChildSpec{
        .path = VANTOREL_PATH,
        .args = {},
        .env = {"VO_ENDPOINT=" + hub_.base_url(), "VANTOREL_CACHE_DIR=" + cache_.path().string()}});
    ASSERT_TRUE(started.ok()) << started.error();
    host_ = std::move(started).value();
    auto limits = host_->hello();
    ASSERT_TRUE(limits.ok()) << limits.error() << "\n" << host_->stderr_text();
    ASSERT_TRUE(host_->send_policy(policy).ok());
  }

  void finish_cleanly() {
    auto exit = host_->finish();
    ASSERT_TRUE(exit) << "the program did not exit; stderr:\n" << host_->stderr_text();
    EXPECT_TRUE(exit->exited_with(0)) << *exit << "\n" << host_->stderr_text();
    EXPECT_THAT(host_->take_violations(), ::testing::IsEmpty());
  }

  // Runs the program once as a command line over the test's hub and cache,
  // with `input` on its standard input (closed after it).
  test_support::ChildRun run_command(std::vector<std::string> args, const std::string& input = "") {
    return run_command_at(hub_.base_url(), std::move(args), input);
  }

  // The same, with the hub at `endpoint` (a closed port for a hub that cannot
  // be reached).
  test_support::ChildRun run_command_at(const std::string& endpoint, std::vector<std::string> args,
                                        const std::string& input = "") {
    test_support::ChildRun r = test_support::run_child(
        test_support::ChildSpec{
            VANTOREL_PATH,
            std::move(args),
            {"VO_ENDPOINT=" + endpoint, "VANTOREL_CACHE_DIR=" + cache_.path().string()}},
        input, std::chrono::seconds(120));
    EXPECT_EQ(r.failure, "");
    EXPECT_FALSE(r.timed_out) << r.err;
    return r;
  }

  test_support::Response call(const std::string& cap, std::vector<test_support::Argument> args) {
    auto id = host_->request(cap, std::move(args));
    EXPECT_TRUE(id.ok()) << id.error();
    if (!id.ok()) return {};
    return host_->collect(*id);
  }

  static test_support::Argument text_arg(std::string urn, std::string text) {
    return test_support::Argument{std::move(urn), {trevik::CborValue::text(std::move(text))}};
  }

  // The texts of the progress frames of a response.
  static std::vector<std::string> progress_texts(const test_support::Response& r) {
    std::vector<std::string> texts;
    for (const trevik::Frame& f : r.logs) {
      const auto* level = f.meta_value("level");
      const auto* message = f.meta_value("message");
      if (level && message && level->as_text() && *level->as_text() == "progress" &&
          message->as_text()) {
        texts.push_back(*message->as_text());
      }
    }
    return texts;
  }

  // The answer's bytes as JSON.
  static nlohmann::json answer(const test_support::Response& r) {
    std::string bytes;
    for (const auto& s : r.streams) {
      for (const trevik::CborValue& v : s.values) {
        if (const auto* b = v.as_bytes()) bytes.append(b->begin(), b->end());
      }
    }
    return nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  }

  // The JSON object that a command printed, which must have succeeded (`what`
  // names it in failures); an empty object when it did not print one.
  static nlohmann::json success_answer(const test_support::ChildRun& r, const std::string& what) {
    EXPECT_TRUE(r.status.exited_with(0)) << what << ": " << r.status << "\n" << r.err;
    nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_TRUE(doc.is_object()) << what << " printed: " << r.out;
    return doc.is_object() ? doc : nlohmann::json::object();
  }

  // The published folder of vo:org/Qwen2-7B (qwen_repo) and its sidecar.
  std::filesystem::path qwen_dir() const { return cache_.path() / "vo_org_Qwen2-7B"; }
  std::filesystem::path sidecar() const { return qwen_dir() / ".quorvex-model-spec.json"; }

  // The one status row file of the cache.
  std::filesystem::path only_row_file() const {
    std::vector<std::filesystem::path> rows;
    for (const auto& e :
         std::filesystem::directory_iterator(cache_.path() / ".quorvex-download-status")) {
      if (e.path().extension() == ".json") rows.push_back(e.path());
    }
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? std::filesystem::path() : rows.front();
  }

  // Whether a status row stored in the cache (read from its file as it is
  // now, an unfinished or absent folder counting as none) is a JSON object
  // that `matches` (handed over as a copy, in which a missing key reads as
  // null).
  bool any_stored_row(const std::function<bool(nlohmann::json)>& matches) const {
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator(cache_.path() / ".quorvex-download-status", ec)) {
      if (e.path().extension() != ".json") continue;
      nlohmann::json row = nlohmann::json::parse(fake_hub::read_file(e.path()), nullptr, false);
      if (row.is_object() && matches(std::move(row))) return true;
    }
    return false;
  }

  test_support::HttpTestServer hub_;
  test_support::TempDir cache_;
  std::unique_ptr<test_support::TestHost> host_;
};

// A GGUF file whose header names `architecture`, padded with `filler` to
// `size` bytes.
inline std::string gguf_weights(const std::string& architecture, char filler, size_t size) {
  test_support::GgufWriter header;
  header.string("general.architecture", architecture);
  const std::vector<uint8_t> head = header.bytes();
  std::string body(head.begin(), head.end());
  body.resize(size, filler);
  return body;
}

inline fake_hub::HubModel qwen_repo() {
  fake_hub::HubModel m;
  m.id = "org/Qwen2-7B";
  m.files = std::vector<fake_hub::HubFile>{
      {.name = "config.json",
       .body = R"({"model_type":"qwen2","architectures":["Qwen2ForCausalLM"]})"},
      {.name = "model.safetensors", .body = "weights"},
      {.name = "tokenizer.json", .body = "{}"}};
  m.config_json = R"({"model_type":"qwen2","architectures":["Qwen2ForCausalLM"]})";
  return m;
}

// A chat template, as a tokenizer configuration or a template file holds it.
inline constexpr char kChatTemplate[] = "{% for m in messages %}{{ m.content }}{% endfor %}";

// The model of qwen_repo() as repository `id`, with `extra` files beside its
// own, every file served from the main branch as refinement reads them.
inline fake_hub::HubModel qwen_repo_with(std::string id, std::vector<fake_hub::HubFile> extra) {
  fake_hub::HubModel m = qwen_repo();
  m.id = std::move(id);
  m.sha = "main";
  for (fake_hub::HubFile& f : extra) m.files->push_back(std::move(f));
  return m;
}

// A llama model in three safetensors shards, with their index, configuration
// and tokenizer.
inline fake_hub::HubModel sharded_repo(std::string id) {
  const std::string config = R"({"model_type":"llama","architectures":["LlamaForCausalLM"]})";
  fake_hub::HubModel m;
  m.id = std::move(id);
  m.config_json = config;
  m.files = std::vector<fake_hub::HubFile>{
      {.name = "config.json", .body = config},
      {.name = "model-00001-of-00003.safetensors", .body = "shard one"},
      {.name = "model-00002-of-00003.safetensors", .body = "shard two"},
      {.name = "model-00003-of-00003.safetensors", .body = "shard three"},
      {.name = "model.safetensors.index.json", .body = R"({"weight_map":{}})"},
      {.name = "tokenizer.json", .body = "{}"}};
  return m;
}

// The pattern of a consumer that loads safetensors weights with the candle
// backend, as the manual's examples give it.
inline constexpr char kSafetensorsPattern[] =
    "media:candle;enc=utf-8;llm;model-spec;repo-safetensors";

// Repositories that hold a llama model in safetensors and list weights of
// another format beside them, each with a README: one with a PyTorch file at
// the top ("org/Both-Formats"), one sharded with the original checkpoint in a
// subfolder ("org/Sharded-Sub"). Downloads fetch at revision rev1.
inline std::vector<fake_hub::HubModel> repos_with_two_weight_formats() {
  const std::string config = R"({"model_type":"llama","architectures":["LlamaForCausalLM"]})";
  const std::string weights(64 * 1024, 'w');
  fake_hub::HubModel both;
  both.id = "org/Both-Formats";
  both.config_json = config;
  both.files = std::vector<fake_hub::HubFile>{{.name = "README.md", .body = "# Both formats"},
                                              {.name = "config.json", .body = config},
                                              {.name = "model.safetensors", .body = weights},
                                              {.name = "pytorch_model.bin", .body = weights + "b"},
                                              {.name = "tokenizer.json", .body = "{}"}};
  fake_hub::HubModel sharded;
  sharded.id = "org/Sharded-Sub";
  sharded.config_json = config;
  sharded.files = std::vector<fake_hub::HubFile>{
      {.name = "README.md", .body = "# Sharded"},
      {.name = "config.json", .body = config},
      {.name = "model-00001-of-00002.safetensors", .body = weights + "1"},
      {.name = "model-00002-of-00002.safetensors", .body = weights + "2"},
      {.name = "model.safetensors.index.json", .body = R"({"weight_map":{}})"},
      {.name = "original/consolidated.pth", .body = weights + "p"},
      {.name = "tokenizer.json", .body = "{}"}};
  return {both, sharded};
}

// Publishes `m` on `hub` as fake_hub::publish does, each file served under
// "main" too, where refinement reads the files it looks into.
inline void publish_with_main_reads(test_support::HttpTestServer& hub,
                                    const fake_hub::HubModel& m) {
  fake_hub::publish(hub, m);
  for (const fake_hub::HubFile& f : m.files.value_or(std::vector<fake_hub::HubFile>{})) {
    hub.route("GET", "/" + m.id + "/resolve/main/" + f.name, [body = f.body](const auto&) {
      test_support::Reply r = test_support::Reply::with_status(200, body);
      r.serve_ranges = true;
      return r;
    });
  }
}

// The model folder's name of a repository: "vo_" and the id, "/" as "_".
inline std::string folder_name_of(const std::string& id) {
  std::string name = "vo_" + id;
  std::replace(name.begin(), name.end(), '/', '_');
  return name;
}

}  // namespace cartridge
