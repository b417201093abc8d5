#include "cartridge/model/gguf_file_names.h"

#include <gtest/gtest.h>

namespace cartridge {
namespace {

TEST(IsMmprojFilenameTest, Table) {
  struct Case {
    const char* path;
    bool mmproj;
  };
  const Case cases[] = {
      {"mmproj-model-f16.gguf", true},
      {"dir/model_mmproj.gguf", true},
      {"mmproj.gguf", true},
      {"mmproj", true},
      {"a-mmproj_b.safetensors", true},   // the extension is not required to be .gguf
      {"model-mmproj.gguf.gguf", false},  // only one .gguf is removed
      {"model.mmproj.gguf", false},
      {"MMPROJ-f16.gguf", false},
      {"mmprojector-f16.gguf", false},
      {"mmproj-dir/model.gguf", false},  // only the file name counts
      {"dir/", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_mmproj_filename(c.path), c.mmproj) << c.path;
  }
}

TEST(ParseGgufQuantTagTest, Table) {
  struct Case {
    const char* path;
    std::optional<std::string> tag;
  };
  const Case cases[] = {
      {"Llama-3-8B-Instruct-Q4_K_M.gguf", "q4-k-m"},
      {"model.fp16.gguf", "f16"},
      {"model-F16.gguf", "f16"},
      {"model-BF16-00001-of-00002.gguf", "bf16"},
      {"q4-k-m-extra.gguf", "q4-k-m"},
      {"modelq4_k_m.gguf", std::nullopt},     // no boundary before
      {"model-q4_k_mx.gguf", std::nullopt},   // no boundary after
      {"model_Q4_K_M_extra.gguf", "q4-k-m"},  // "_" becomes a boundary
      {"x.gguf.gguf", std::nullopt},
      {"q8_0.gguf.gguf", "q8-0"},  // every trailing .gguf goes
      {"q8_0.GGUF", "q8-0"},       // a capitalised suffix stays, and "." is a boundary
      {"ud-iq2-xxs.gguf", "ud-iq2-xxs"},
      {"model-UD-IQ2_M.gguf", "ud-iq2-m"},
      {"model-IQ2_M.gguf", "iq2-m"},
      {"model-Q6_K_L.gguf", "q6-k-l"},
      {"model-Q6_K.gguf", "q6-k"},
      {"model-IQ2_XXS.gguf", std::nullopt},  // "iq2-xs" is not inside "iq2-xxs"
      {"model-IQ4_NL.gguf", "iq4-nl"},
      {"model-Q3_K_L.gguf", "q3-k-l"},
      {"model-Q2_K.gguf", "q2-k"},
      {"model-Q4_0.gguf", "q4-0"},
      {"model-Q4_1.gguf", "q4-1"},
      {"model-F32.gguf", std::nullopt},  // "f32" is no marker
      {"model-FP32.gguf", "fp32"},
      {"dir/Q5_K_S/model.gguf", std::nullopt},  // only the file name counts
      {"Q5_K_S/model-Q8_0.gguf", "q8-0"},
      // Table order decides, not the position in the name.
      {"model-f16-Q4_K_M.gguf", "q4-k-m"},
      {"model-Q8_0-Q4_0.gguf", "q8-0"},
      // A rejected occurrence does not hide a later one.
      {"xq4-k-m-q4-k-m.gguf", "q4-k-m"},
      {"q4-k-m-q4-k-mx", "q4-k-m"},
      {"q4-k-mq4-k-m", std::nullopt},
      // Full Unicode lower-casing: KELVIN SIGN becomes an ASCII k.
      {"model-Q4_\u212A_M.gguf", "q4-k-m"},
      // ...and a dotted capital I becomes "i" plus a combining dot, which no needle spans.
      {"model-\u0130Q4_NL.gguf", std::nullopt},
      {"model-IQ4_NL-\u00C9.gguf", "iq4-nl"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_gguf_quant_tag(c.path), c.tag) << c.path;
  }
}

}  // namespace
}  // namespace cartridge
