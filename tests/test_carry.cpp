// The carry chains of gpu/carry.h, three ways for each input: the C++ twin
// the CPU build runs, the chain's PTX text (what the GPU runs) through an
// interpreter of its instructions, and a reference in 128-bit integers or
// GMP. The interpreter follows the PTX ISA: the carry flag is undefined at
// the start of an asm block, and an early-clobber output is undefined until
// the chain writes it, so a chain that reads either fails here.
// TOVRIK_TEST_SEED replays the random inputs.
#include <gmp.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "gpu/carry.h"

namespace {

unsigned long test_seed() {
  const char *v = getenv("TOVRIK_TEST_SEED");
  return v != nullptr && *v != '\0' ? strtoul(v, nullptr, 10) : 20261222;
}

// ---- the interpreter ----

struct ptx_value {
  u32 v = 0;
  bool defined = false;
};

// Runs the PTX text on operands %0 .. %n-1; returns "" or what went wrong.
// A block's own registers (".reg .u32 name, ...;" inside braces) start
// undefined like early-clobber outputs.
std::string run_ptx(const std::string &text, std::vector<ptx_value> &op) {
  std::stringstream lines(text);
  std::string line;
  ptx_value cf;                         // undefined at the start of the block
  std::map<std::string, size_t> named;  // the block's registers, after the operands
  const size_t operands = op.size();
  static const std::regex form(R"(\s*([a-z.0-9]+)\s+(.*))");
  static const std::regex reg(R"(\s*\.reg\s+\.u32\s+(.*))");
  while (std::getline(lines, line, ';')) {
    size_t brace;
    while ((brace = line.find_first_of("{}")) != std::string::npos) line[brace] = ' ';
    if (line.find_first_not_of(" \n\t") == std::string::npos) continue;
    std::smatch m;
    if (std::regex_match(line, m, reg)) {
      std::stringstream names(m[1].str());
      std::string n;
      while (std::getline(names, n, ',')) {
        n.erase(0, n.find_first_not_of(" \t"));
        n.erase(n.find_last_not_of(" \t\n") + 1);
        named[n] = op.size();
        op.push_back(ptx_value());
      }
      continue;
    }
    if (!std::regex_match(line, m, form)) return "cannot read: " + line;
    std::string name = m[1];
    std::vector<std::string> args;
    std::stringstream list(m[2].str());
    std::string a;
    while (std::getline(list, a, ',')) {
      a.erase(0, a.find_first_not_of(" \t"));
      a.erase(a.find_last_not_of(" \t\n") + 1);
      args.push_back(a);
    }
    // %N is an operand of the asm statement, a name a register of the
    // block, anything else a constant.
    auto slot = [&](const std::string &s, size_t *i) {
      if (s[0] == '%') {
        *i = std::stoul(s.substr(1));
        return *i < operands;
      }
      auto f = named.find(s);
      if (f == named.end()) return false;
      *i = f->second;
      return true;
    };
    auto value = [&](const std::string &s, u32 *out) -> std::string {
      size_t i;
      if (s[0] == '%' || isalpha((unsigned char)s[0])) {
        if (!slot(s, &i)) return "no operand " + s;
        if (!op[i].defined) return name + " reads " + s + " before it is written";
        *out = op[i].v;
      } else {
        *out = (u32)std::stoul(s, nullptr, 0);
      }
      return "";
    };
    size_t dest;
    if (args.empty() || !slot(args[0], &dest)) return "no destination: " + line;
    u32 in[3] = {0, 0, 0};
    for (size_t i = 1; i < args.size() && i <= 3; i++) {
      std::string e = value(args[i], &in[i - 1]);
      if (!e.empty()) return e;
    }
    bool reads_cf = name.compare(0, 4, "addc") == 0 || name.compare(0, 4, "subc") == 0 ||
                    name.compare(0, 4, "madc") == 0;
    bool writes_cf = name.find(".cc") != std::string::npos;
    if (reads_cf && !cf.defined) return name + " reads the carry flag before a .cc sets it";
    u32 c = cf.v, r, out_cf = 0;
    u64 wide = mul_wide(in[0], in[1]);
    if (name == "add.cc.u32" || name == "addc.cc.u32" || name == "addc.u32") {
      u64 s = (u64)in[0] + in[1] + (reads_cf ? c : 0);
      r = (u32)s;
      out_cf = (u32)(s >> 32);
    } else if (name == "sub.cc.u32" || name == "subc.cc.u32" || name == "subc.u32") {
      u64 d = (u64)in[0] - in[1] - (reads_cf ? c : 0);
      r = (u32)d;
      out_cf = (u32)(d >> 63);
    } else if (name == "mul.lo.u32") {
      r = (u32)wide;
    } else if (name == "mul.hi.u32") {
      r = (u32)(wide >> 32);
    } else if (name.compare(0, 3, "mad") == 0 && args.size() == 4) {
      bool hi = name.find(".hi") != std::string::npos;
      u64 s = (u64)(hi ? (u32)(wide >> 32) : (u32)wide) + in[2] + (reads_cf ? c : 0);
      r = (u32)s;
      out_cf = (u32)(s >> 32);
      if (name != "mad.lo.cc.u32" && name != "madc.lo.cc.u32" && name != "mad.hi.cc.u32" &&
          name != "madc.hi.cc.u32" && name != "madc.hi.u32" && name != "mad.lo.u32" &&
          name != "madc.lo.u32")
        return "unknown instruction " + name;
    } else if (name == "mov.u32") {
      r = in[0];
    } else {
      return "unknown instruction " + name;
    }
    op[dest].v = r;
    op[dest].defined = true;
    if (writes_cf) {
      cf.v = out_cf;
      cf.defined = true;
    }
  }
  return "";
}

// ---- the chains as the interpreter sees them ----

// A chain: its PTX text, its operands (outputs first: `inout` of them are
// "+r", read as inputs too; then the inputs), the C++ twin and a reference,
// both taking the input words and giving the output words in operand order.
struct chain_case {
  const char *name;
  const char *ptx;
  int outputs, inout, inputs;
  std::function<std::vector<u32>(const std::vector<u32> &)> twin, reference;
  std::function<void(std::vector<u32> &)> precondition;  // may adjust the inputs
};

void to_mpz(mpz_t z, const u32 *w, int n) {
  mpz_set_ui(z, 0);
  for (int i = n - 1; i >= 0; i--) {
    mpz_mul_2exp(z, z, 32);
    mpz_add_ui(z, z, w[i]);
  }
}

// The n low words of z (z >= 0), z itself shifted down.
std::vector<u32> words(mpz_t z, int n) {
  std::vector<u32> w(n);
  for (int i = 0; i < n; i++) {
    w[i] = (u32)mpz_get_ui(z);
    mpz_fdiv_q_2exp(z, z, 32);
  }
  return w;
}

std::vector<chain_case> chains() {
  std::vector<chain_case> c;
  // inputs: a[3], b[3]; outputs r[3], carry
  c.push_back({"add_3", CARRY_PTX_ADD_3, 4, 0, 6,
               [](const std::vector<u32> &in) {
                 u32 r[3];
                 u32 k = add_3(r, &in[0], &in[3]);
                 return std::vector<u32>{r[0], r[1], r[2], k};
               },
               [](const std::vector<u32> &in) {
                 mpz_t a, b;
                 mpz_inits(a, b, NULL);
                 to_mpz(a, &in[0], 3);
                 to_mpz(b, &in[3], 3);
                 mpz_add(a, a, b);
                 std::vector<u32> w = words(a, 4);
                 mpz_clears(a, b, NULL);
                 return w;
               },
               nullptr});
  c.push_back({"sub_3", CARRY_PTX_SUB_3, 4, 0, 6,
               [](const std::vector<u32> &in) {
                 u32 r[3];
                 u32 k = sub_3(r, &in[0], &in[3]);
                 return std::vector<u32>{r[0], r[1], r[2], k};
               },
               [](const std::vector<u32> &in) {
                 mpz_t a, b;
                 mpz_inits(a, b, NULL);
                 to_mpz(a, &in[0], 3);
                 to_mpz(b, &in[3], 3);
                 bool borrow = mpz_cmp(a, b) < 0;
                 mpz_sub(a, a, b);
                 mpz_fdiv_r_2exp(a, a, 96);
                 std::vector<u32> w = words(a, 3);
                 w.push_back(borrow ? 0xFFFFFFFFu : 0);
                 mpz_clears(a, b, NULL);
                 return w;
               },
               nullptr});
  // csub_3's chain: inputs r[3], top, q[3]; outputs d[3], sign word. The
  // twin is the whole csub_3 (the chain and the select), compared with the
  // select applied to the interpreter's outputs.
  c.push_back({"csub_3", CARRY_PTX_SUB_4, 4, 0, 7,
               [](const std::vector<u32> &in) {
                 u32 r[3] = {in[0], in[1], in[2]};
                 csub_3(r, in[3], &in[4]);
                 return std::vector<u32>{r[0], r[1], r[2]};
               },
               [](const std::vector<u32> &in) {
                 mpz_t v, q;
                 mpz_inits(v, q, NULL);
                 to_mpz(v, &in[0], 3);
                 if (in[3]) mpz_setbit(v, 96);
                 to_mpz(q, &in[4], 3);
                 if (mpz_cmp(v, q) >= 0) mpz_sub(v, v, q);
                 std::vector<u32> w = words(v, 3);
                 mpz_clears(v, q, NULL);
                 return w;
               },
               // v = top 2^96 + r below 2q: r reduced below q, then maybe q added
               [](std::vector<u32> &in) {
                 mpz_t v, q;
                 mpz_inits(v, q, NULL);
                 to_mpz(q, &in[4], 3);
                 if (mpz_sgn(q) == 0) mpz_set_ui(q, 1);
                 to_mpz(v, &in[0], 3);
                 mpz_mod(v, v, q);
                 if (in[3] & 1) mpz_add(v, v, q);
                 std::vector<u32> qw = words(q, 3);
                 in[4] = qw[0];
                 in[5] = qw[1];
                 in[6] = qw[2];
                 in[3] = mpz_tstbit(v, 96);
                 std::vector<u32> w = words(v, 3);
                 in[0] = w[0];
                 in[1] = w[1];
                 in[2] = w[2];
                 mpz_clears(v, q, NULL);
               }});
  // input words t[4] (in/out), m, q[3], cin; outputs t[4], carry
  auto mac_reference = [](const std::vector<u32> &in) {
    mpz_t t, q, p;
    mpz_inits(t, q, p, NULL);
    to_mpz(t, &in[0], 4);
    to_mpz(q, &in[5], 3);
    mpz_mul_ui(p, q, in[4]);
    mpz_add(t, t, p);
    if (in[8]) {
      mpz_set_ui(p, in[8]);
      mpz_mul_2exp(p, p, 96);
      mpz_add(t, t, p);
    }
    std::vector<u32> w = words(t, 5);
    mpz_clears(t, q, p, NULL);
    return w;
  };
  c.push_back({"mac_3", CARRY_PTX_MAC_3, 5, 4, 5,
               [](const std::vector<u32> &in) {
                 u32 t[4] = {in[0], in[1], in[2], in[3]};
                 u32 k = mac_3(t, in[4], &in[5], in[8]);
                 return std::vector<u32>{t[0], t[1], t[2], t[3], k};
               },
               mac_reference, [](std::vector<u32> &in) { in[8] &= 1; }});
  c.push_back({"montgomery_mac_3", CARRY_PTX_MONTGOMERY_MAC_3, 5, 4, 5,
               [](const std::vector<u32> &in) {
                 u32 t[4] = {in[0], in[1], in[2], in[3]};
                 u32 k = montgomery_mac_3(t, in[4], &in[5], in[8]);
                 return std::vector<u32>{t[0], t[1], t[2], t[3], k};
               },
               mac_reference,
               // q odd and m = t0 (-q^-1) mod 2^32, so that the low word vanishes
               [](std::vector<u32> &in) {
                 in[5] |= 1;
                 u32 inv = in[5];
                 for (int i = 0; i < 4; i++) inv *= 2 - in[5] * inv;
                 in[4] = in[0] * (0u - inv);
                 in[8] &= 1;
               }});
  c.push_back({"sqr_3", CARRY_PTX_SQR_3, 6, 0, 3,
               [](const std::vector<u32> &in) {
                 u32 x[6];
                 sqr_3(x, &in[0]);
                 return std::vector<u32>(x, x + 6);
               },
               [](const std::vector<u32> &in) {
                 mpz_t a;
                 mpz_init(a);
                 to_mpz(a, &in[0], 3);
                 mpz_mul(a, a, a);
                 std::vector<u32> w = words(a, 6);
                 mpz_clear(a);
                 return w;
               },
               nullptr});
  c.push_back({"mul_3x3_high", CARRY_PTX_MUL_3X3_HIGH, 3, 0, 6,
               [](const std::vector<u32> &in) {
                 u32 h[3];
                 mul_3x3_high(h, &in[0], &in[3]);
                 return std::vector<u32>{h[0], h[1], h[2]};
               },
               [](const std::vector<u32> &in) {
                 mpz_t a, b;
                 mpz_inits(a, b, NULL);
                 to_mpz(a, &in[0], 3);
                 to_mpz(b, &in[3], 3);
                 mpz_mul(a, a, b);
                 mpz_fdiv_q_2exp(a, a, 96);
                 std::vector<u32> w = words(a, 3);
                 mpz_clears(a, b, NULL);
                 return w;
               },
               nullptr});
  c.push_back({"mul_3x3_low", CARRY_PTX_MUL_3X3_LOW, 3, 0, 6,
               [](const std::vector<u32> &in) {
                 u32 l[3];
                 mul_3x3_low(l, &in[0], &in[3]);
                 return std::vector<u32>{l[0], l[1], l[2]};
               },
               [](const std::vector<u32> &in) {
                 mpz_t a, b;
                 mpz_inits(a, b, NULL);
                 to_mpz(a, &in[0], 3);
                 to_mpz(b, &in[3], 3);
                 mpz_mul(a, a, b);
                 std::vector<u32> w = words(a, 3);
                 mpz_clears(a, b, NULL);
                 return w;
               },
               nullptr});
  return c;
}

// Words biased to the edges where carries start and stop.
u32 edge_word(std::mt19937_64 &rng) {
  switch (rng() % 8) {
    case 0: return 0;
    case 1: return 0xFFFFFFFFu;
    case 2: return 1;
    case 3: return 0x80000000u;
    case 4: return 0xFFFFFFFEu;
    default: return (u32)rng();
  }
}

void PrintTo(const chain_case &c, std::ostream *os) { *os << c.name; }

class Chain : public testing::TestWithParam<chain_case> {};

// The interpreter's run of the PTX text against the C++ twin and the
// reference, for inputs with all words at their edges and random ones.
TEST_P(Chain, PtxTextAndCxxTwinMatchTheReference) {
  const chain_case &c = GetParam();
  unsigned long seed = test_seed();
  std::mt19937_64 rng(seed);
  for (int n = 0; n < 20000; n++) {
    // The operands as the asm statement orders them: outputs (the first
    // `inout` of them also inputs), then inputs; `in` lists the input words
    // in that order.
    // The first 64 cases set whole words to 0 or all ones in every pattern
    // of six, where carries run furthest.
    std::vector<u32> in(c.inout + c.inputs);
    for (size_t i = 0; i < in.size(); i++) {
      in[i] = n < 64 ? ((n >> (i % 6)) & 1 ? 0xFFFFFFFFu : 0) : edge_word(rng);
    }
    if (c.precondition) c.precondition(in);
    std::vector<ptx_value> op(c.outputs + c.inputs);
    for (int i = 0; i < c.inout; i++) op[i] = {in[i], true};
    for (int i = 0; i < c.inputs; i++) op[c.outputs + i] = {in[c.inout + i], true};
    std::string fault = run_ptx(c.ptx, op);
    ASSERT_EQ(fault, "") << c.name;
    op.resize(c.outputs + c.inputs);  // the block's own registers are gone after it
    for (int i = 0; i < c.outputs; i++) ASSERT_TRUE(op[i].defined) << c.name << " output " << i;
    for (int i = 0; i < c.inputs; i++) {
      ASSERT_EQ(op[c.outputs + i].v, in[c.inout + i]) << c.name << " writes its input " << i;
    }
    std::vector<u32> want = c.reference(in), twin = c.twin(in);
    std::vector<u32> ptx;
    for (int i = 0; i < c.outputs; i++) ptx.push_back(op[i].v);
    if (std::string(c.name) == "csub_3") {
      // the chain gives v - q and the sign word; the select keeps r when it
      // is not 0
      ptx = op[3].v != 0 ? std::vector<u32>{in[0], in[1], in[2]}
                         : std::vector<u32>{op[0].v, op[1].v, op[2].v};
    }
    ptx.resize(want.size());
    ASSERT_EQ(twin, want) << c.name << " (C++) seed " << seed << " case " << n;
    ASSERT_EQ(ptx, want) << c.name << " (PTX) seed " << seed << " case " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Carry, Chain, testing::ValuesIn(chains()),
                         [](const testing::TestParamInfo<chain_case> &i) { return i.param.name; });

// The interpreter itself must refuse what the GPU does not guarantee.
TEST(PtxInterpreter, RefusesTheCarryFlagOfAnotherBlockAndUnwrittenOutputs) {
  std::vector<ptx_value> op = {{0, false}, {5, true}, {7, true}};
  EXPECT_NE(run_ptx("addc.u32 %0, %1, %2;", op), "");
  op = {{0, false}, {0, false}, {7, true}};
  EXPECT_NE(run_ptx("add.cc.u32 %0, %1, %2;", op), "");
  op = {{0, false}, {0xFFFFFFFFu, true}, {1, true}};
  EXPECT_EQ(run_ptx("add.cc.u32 %0, %1, %2;\n\taddc.u32 %0, 0, 0;", op), "");
  EXPECT_EQ(op[0].v, 1u);
  EXPECT_NE(run_ptx("frob.u32 %0, %1, %2;", op), "");
}

// The funnel shifts at every shift, against 64-bit shifts.
TEST(Funnel, MatchesTheWideShiftForEveryShift) {
  std::mt19937_64 rng(test_seed());
  for (int n = 0; n < 2000; n++) {
    u32 lo = edge_word(rng), hi = edge_word(rng);
    u64 x = (u64)hi << 32 | lo;
    for (u32 s = 0; s < 32; s++) {
      ASSERT_EQ(funnel_l(lo, hi, s), (u32)((x << s) >> 32)) << s;
      ASSERT_EQ(funnel_r(lo, hi, s), (u32)(x >> s)) << s;
    }
  }
}

}  // namespace
