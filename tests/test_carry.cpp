// The carry chains of gpu/carry.h, three ways for each input: the C++ twin
// the CPU build runs, the chain's PTX text (what the GPU runs) through an
// interpreter of its instructions, and a reference in 128-bit integers or
// GMP. The interpreter follows the PTX ISA: the carry flag is undefined at
// the start of an asm block, and an early-clobber output is undefined until
// the chain writes it, so a chain that reads either fails here. It also runs
// each chain with every sharing of registers that its asm statement's
// constraints (read from gpu/carry.h) allow the compiler, so that a chain
// that would read an input after writing an output in the same register
// fails here and not only on the GPU.
// TOVRIK_TEST_SEED replays the random inputs.
#include <gmp.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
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

// An argument of an instruction: an operand %N of the asm statement, a
// register of the block (after the operands) or a constant.
struct ptx_arg {
  enum { operand, block, constant } kind;
  u32 v;
};

struct ptx_instruction {
  std::string name, text;
  std::vector<ptx_arg> args;
};

// A chain's PTX text read once: its instructions and the number of registers
// its block declares (".reg .u32 name, ...;" inside braces).
struct ptx_program {
  std::vector<ptx_instruction> code;
  size_t block_registers = 0;
  std::string error;  // "" or what could not be read
};

ptx_program parse_ptx(const std::string &text) {
  ptx_program p;
  std::stringstream lines(text);
  std::string line;
  std::map<std::string, size_t> named;
  static const std::regex form(R"(\s*([a-z.0-9]+)\s+(.*))");
  static const std::regex reg(R"(\s*\.reg\s+\.u32\s+(.*))");
  auto trim = [](std::string a) {
    a.erase(0, a.find_first_not_of(" \t\n"));
    a.erase(a.find_last_not_of(" \t\n") + 1);
    return a;
  };
  while (std::getline(lines, line, ';')) {
    size_t brace;
    while ((brace = line.find_first_of("{}")) != std::string::npos) line[brace] = ' ';
    if (line.find_first_not_of(" \n\t") == std::string::npos) continue;
    std::smatch m;
    if (std::regex_match(line, m, reg)) {
      std::stringstream names(m[1].str());
      std::string n;
      while (std::getline(names, n, ',')) named[trim(n)] = p.block_registers++;
      continue;
    }
    if (!std::regex_match(line, m, form)) {
      p.error = "cannot read: " + line;
      return p;
    }
    ptx_instruction in{m[1], trim(line), {}};
    std::stringstream list(m[2].str());
    std::string a;
    while (std::getline(list, a, ',')) {
      a = trim(a);
      if (a.empty()) {
        p.error = "an empty argument: " + line;
        return p;
      }
      if (a[0] == '%') {
        in.args.push_back({ptx_arg::operand, (u32)std::stoul(a.substr(1))});
      } else if (isalpha((unsigned char)a[0])) {
        auto f = named.find(a);
        if (f == named.end()) {
          p.error = "no register " + a + ": " + line;
          return p;
        }
        in.args.push_back({ptx_arg::block, (u32)f->second});
      } else {
        in.args.push_back({ptx_arg::constant, (u32)std::stoul(a, nullptr, 0)});
      }
    }
    if (in.args.empty() || in.args[0].kind == ptx_arg::constant) {
      p.error = "no destination: " + line;
      return p;
    }
    p.code.push_back(in);
  }
  return p;
}

// Runs the program on a register file: operand %i is the register
// reg_of[i] (nullptr: register i), the block's own registers follow the
// operands' in `regs` and start undefined like early-clobber outputs.
// Returns "" or what went wrong.
//
// The instructions as the PTX ISA defines them: add/sub/mad with .cc write
// the carry flag (CC.CF, the borrow for subtraction) and the ...c forms read
// it; mul.lo/mul.hi give the low/high 32 bits of the 64-bit product, mad.lo
// and mad.hi add the third operand to that half; mul24.lo gives bits 0..31 and
// mul24.hi bits 16..47 of the 48-bit product of the operands' low 24 bits,
// whose upper 8 bits are ignored.
std::string run_program(const ptx_program &p, std::vector<ptx_value> &regs, size_t operands,
                        const std::vector<size_t> *reg_of = nullptr) {
  if (!p.error.empty()) return p.error;
  ptx_value cf;  // undefined at the start of the block
  size_t top = regs.size();
  regs.resize(top + p.block_registers);
  auto where = [&](const ptx_arg &a, size_t *i) {
    if (a.kind == ptx_arg::operand) {
      if (a.v >= operands) return false;
      *i = reg_of != nullptr ? (*reg_of)[a.v] : a.v;
    } else {
      *i = top + a.v;
    }
    return true;
  };
  for (const ptx_instruction &in : p.code) {
    const std::string &name = in.name;
    size_t dest;
    if (!where(in.args[0], &dest)) return "no operand for the destination: " + in.text;
    u32 x[3] = {0, 0, 0};
    for (size_t i = 1; i < in.args.size() && i <= 3; i++) {
      if (in.args[i].kind == ptx_arg::constant) {
        x[i - 1] = in.args[i].v;
        continue;
      }
      size_t r;
      if (!where(in.args[i], &r)) return "no operand: " + in.text;
      if (!regs[r].defined) return in.text + ": reads a register before it is written";
      x[i - 1] = regs[r].v;
    }
    bool reads_cf = name.compare(0, 4, "addc") == 0 || name.compare(0, 4, "subc") == 0 ||
                    name.compare(0, 4, "madc") == 0;
    bool writes_cf = name.find(".cc") != std::string::npos;
    if (reads_cf && !cf.defined) return name + " reads the carry flag before a .cc sets it";
    u32 c = reads_cf ? cf.v : 0, r, out_cf = 0;
    u64 wide = mul_wide(x[0], x[1]);
    u64 wide24 = mul_wide(x[0] & 0xFFFFFFu, x[1] & 0xFFFFFFu);
    size_t want_args = 3;
    if (name == "add.cc.u32" || name == "addc.cc.u32" || name == "addc.u32" || name == "add.u32") {
      u64 s = (u64)x[0] + x[1] + c;
      r = (u32)s;
      out_cf = (u32)(s >> 32);
    } else if (name == "sub.cc.u32" || name == "subc.cc.u32" || name == "subc.u32" ||
               name == "sub.u32") {
      u64 d = (u64)x[0] - x[1] - c;
      r = (u32)d;
      out_cf = (u32)(d >> 63);
    } else if (name == "mul.lo.u32") {
      r = (u32)wide;
    } else if (name == "mul.hi.u32") {
      r = (u32)(wide >> 32);
    } else if (name == "mul24.lo.u32") {
      r = (u32)wide24;
    } else if (name == "mul24.hi.u32") {
      r = (u32)(wide24 >> 16);
    } else if (name == "mad.lo.cc.u32" || name == "madc.lo.cc.u32" || name == "mad.hi.cc.u32" ||
               name == "madc.hi.cc.u32" || name == "madc.hi.u32" || name == "mad.lo.u32" ||
               name == "madc.lo.u32" || name == "mad.hi.u32") {
      bool hi = name.find(".hi") != std::string::npos;
      u64 s = (u64)(hi ? (u32)(wide >> 32) : (u32)wide) + x[2] + c;
      r = (u32)s;
      out_cf = (u32)(s >> 32);
      want_args = 4;
    } else if (name == "mov.u32") {
      r = x[0];
      want_args = 2;
    } else {
      return "unknown instruction " + name;
    }
    if (in.args.size() != want_args) return "wrong number of arguments: " + in.text;
    regs[dest].v = r;
    regs[dest].defined = true;
    if (writes_cf) {
      cf.v = out_cf;
      cf.defined = true;
    }
  }
  return "";
}

// The text run on operands %0 .. %n-1, each in a register of its own; the
// block's registers are appended to op.
std::string run_ptx(const std::string &text, std::vector<ptx_value> &op) {
  size_t operands = op.size();
  return run_program(parse_ptx(text), op, operands);
}

// ---- the constraints of the asm statements ----

// An operand's constraint as the asm statement gives it: "=&r", "+&r", "+r",
// "=r" for outputs, "r" for inputs.
struct ptx_operand {
  bool output, read, early_clobber;
};

std::vector<ptx_operand> operands_of(const std::string &outputs, const std::string &inputs) {
  std::vector<ptx_operand> ops;
  static const std::regex constraint("\"([=+&r]+)\"");
  for (int side = 0; side < 2; side++) {
    const std::string &list = side == 0 ? outputs : inputs;
    for (auto i = std::sregex_iterator(list.begin(), list.end(), constraint);
         i != std::sregex_iterator(); ++i) {
      std::string c = (*i)[1];
      ops.push_back({side == 0, side == 1 || c.find('+') != std::string::npos,
                     c.find('&') != std::string::npos});
    }
  }
  return ops;
}

// The constraints of every asm statement `asm(NAME : outputs : inputs)` of
// the device sources, by the name of its PTX text: what the compiler is
// allowed to do with the chain's registers is read from the code itself.
std::map<std::string, std::vector<ptx_operand>> device_constraints() {
  std::map<std::string, std::vector<ptx_operand>> found;
  for (const char *file : {"gpu/carry.h"}) {
    std::ifstream in(std::string(TOVRIK_SOURCE_DIR) + "/" + file);
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    static const std::regex statement(R"(asm\(\s*([A-Z0-9_]+)\s*:([^:]*):([^;]*)\);)");
    for (auto i = std::sregex_iterator(s.begin(), s.end(), statement); i != std::sregex_iterator();
         ++i) {
      found[(*i)[1]] = operands_of((*i)[2], (*i)[3]);
    }
  }
  return found;
}

// Every way the constraints let the compiler share registers: an input may
// get the register of any output that is not early-clobber (for a "+r"
// output when the two hold the same value, which the compiler may know of
// constants). Each sharing is a map from operands to registers; the first is
// the plain one, each operand in a register of its own. Inputs sharing a
// register with each other only are left out: a chain writes no input, so
// nothing can tell.
std::vector<std::vector<size_t>> sharings(const std::vector<ptx_operand> &ops) {
  std::vector<size_t> outputs, inputs;
  for (size_t i = 0; i < ops.size(); i++) {
    if (!ops[i].output)
      inputs.push_back(i);
    else if (!ops[i].early_clobber)
      outputs.push_back(i);
  }
  std::vector<std::vector<size_t>> all;
  std::vector<size_t> choice(inputs.size(), 0);  // 0: its own, k: outputs[k - 1]
  for (;;) {
    std::vector<size_t> reg_of(ops.size());
    for (size_t i = 0; i < ops.size(); i++) reg_of[i] = i;
    for (size_t k = 0; k < inputs.size(); k++) {
      if (choice[k] != 0) reg_of[inputs[k]] = outputs[choice[k] - 1];
    }
    all.push_back(reg_of);
    size_t k = 0;
    while (k < choice.size() && ++choice[k] > outputs.size()) choice[k++] = 0;
    if (k == choice.size()) break;
  }
  return all;
}

std::string describe_sharing(const std::vector<size_t> &reg_of) {
  std::string d;
  for (size_t i = 0; i < reg_of.size(); i++) {
    if (reg_of[i] != i) d += " %" + std::to_string(i) + " in %" + std::to_string(reg_of[i]);
  }
  return d.empty() ? " none" : d;
}

// ---- the chains as the interpreter sees them ----

// A chain: the name of its PTX text in the device code and the text, its
// operands (outputs first: `inout` of them are "+&r", read as inputs too;
// then the inputs), the C++ twin and a reference, both taking the input words
// and giving the output words in operand order.
struct chain_case {
  const char *name;
  const char *ptx_name;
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

// The name of a PTX text and the text.
#define PTX_TEXT(name) #name, name

std::vector<chain_case> chains() {
  std::vector<chain_case> c;
  // inputs: a[3], b[3]; outputs r[3], carry
  c.push_back({"add_3", PTX_TEXT(CARRY_PTX_ADD_3), 4, 0, 6,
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
  c.push_back({"sub_3", PTX_TEXT(CARRY_PTX_SUB_3), 4, 0, 6,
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
  c.push_back({"csub_3", PTX_TEXT(CARRY_PTX_SUB_4), 4, 0, 7,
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
  c.push_back({"mac_3", PTX_TEXT(CARRY_PTX_MAC_3), 5, 4, 5,
               [](const std::vector<u32> &in) {
                 u32 t[4] = {in[0], in[1], in[2], in[3]};
                 u32 k = mac_3(t, in[4], &in[5], in[8]);
                 return std::vector<u32>{t[0], t[1], t[2], t[3], k};
               },
               mac_reference, [](std::vector<u32> &in) { in[8] &= 1; }});
  c.push_back({"montgomery_mac_3", PTX_TEXT(CARRY_PTX_MONTGOMERY_MAC_3), 5, 4, 5,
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
  c.push_back({"sqr_3", PTX_TEXT(CARRY_PTX_SQR_3), 6, 0, 3,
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
  c.push_back({"mul_3x3_high", PTX_TEXT(CARRY_PTX_MUL_3X3_HIGH), 3, 0, 6,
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
  c.push_back({"mul_3x3_low", PTX_TEXT(CARRY_PTX_MUL_3X3_LOW), 3, 0, 6,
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
  // mul24_split's device form: inputs a, b (24-bit limbs); output bits
  // 16..47 of their product, which the twin rebuilds from its two halves.
  c.push_back({"mul24_hi", PTX_TEXT(CARRY_PTX_MUL24_HI), 1, 0, 2,
               [](const std::vector<u32> &in) {
                 u32 lo, hi;
                 mul24_split(in[0], in[1], &lo, &hi);
                 return std::vector<u32>{(hi << 8) | (lo >> 16)};
               },
               [](const std::vector<u32> &in) {
                 mpz_t a;
                 mpz_init_set_ui(a, in[0]);
                 mpz_mul_ui(a, a, in[1]);
                 mpz_fdiv_q_2exp(a, a, 16);
                 std::vector<u32> w = words(a, 1);
                 mpz_clear(a);
                 return w;
               },
               [](std::vector<u32> &in) {
                 in[0] &= LIMB24_MASK;
                 in[1] &= LIMB24_MASK;
               }});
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

// ---- registers shared as the constraints allow ----

// The chain's program run on the input words `in` (the "+" outputs' words,
// then the inputs') with the operands in the registers reg_of gives them;
// an input that shares an output's register holds that output's word (the
// caller makes the words equal). Returns "" and the output words (csub_3's
// after its select), or what went wrong.
std::string run_shared(const chain_case &c, const ptx_program &p, const std::vector<size_t> &reg_of,
                       const std::vector<u32> &in, std::vector<u32> *out) {
  size_t operands = c.outputs + c.inputs;
  std::vector<ptx_value> regs(operands);
  for (int i = 0; i < c.inout; i++) regs[reg_of[i]] = {in[i], true};
  for (int i = 0; i < c.inputs; i++) regs[reg_of[c.outputs + i]] = {in[c.inout + i], true};
  std::string fault = run_program(p, regs, operands, &reg_of);
  if (!fault.empty()) return fault;
  out->clear();
  for (int i = 0; i < c.outputs; i++) {
    if (!regs[reg_of[i]].defined) return "output %" + std::to_string(i) + " is never written";
    out->push_back(regs[reg_of[i]].v);
  }
  for (int i = 0; i < c.inputs; i++) {
    size_t r = reg_of[c.outputs + i];
    if ((int)r >= c.outputs && regs[r].v != in[c.inout + i])
      return "writes its input %" + std::to_string(c.outputs + i);
  }
  if (std::string(c.name) == "csub_3") {
    // the chain gives v - q and the sign word; the select keeps r when it
    // is not 0
    *out = (*out)[3] != 0 ? std::vector<u32>{in[0], in[1], in[2]}
                          : std::vector<u32>{(*out)[0], (*out)[1], (*out)[2]};
  }
  return "";
}

// The input words of case n: the first 64 set whole words to 0 or all ones in
// every pattern of six, where carries run furthest (and where registers are
// shared: the compiler shares them for constants), then edge words.
std::vector<u32> case_words(const chain_case &c, int n, std::mt19937_64 &rng) {
  std::vector<u32> in(c.inout + c.inputs);
  for (size_t i = 0; i < in.size(); i++) {
    in[i] = n < 64 ? ((n >> (i % 6)) & 1 ? 0xFFFFFFFFu : 0) : edge_word(rng);
  }
  return in;
}

// Makes the words of operands that share a register equal (an input in a
// "+" output's register holds that output's word, inputs in one "=" output's
// register the first one's), then applies the chain's precondition; false
// when that breaks the equalities for these words.
bool share_words(const chain_case &c, const std::vector<size_t> &reg_of, std::vector<u32> &in) {
  auto word_of = [&](int operand) {
    return operand < c.outputs ? operand : operand - c.outputs + c.inout;
  };
  auto holder = [&](size_t r) {
    for (int i = 0; i < c.outputs + c.inputs; i++) {
      if (reg_of[i] == r && (i < c.inout || i >= c.outputs)) return i;
    }
    return -1;
  };
  for (int i = 0; i < c.inputs; i++)
    in[word_of(c.outputs + i)] = in[word_of(holder(reg_of[c.outputs + i]))];
  if (c.precondition) c.precondition(in);
  for (int i = 0; i < c.inputs; i++) {
    if (in[word_of(c.outputs + i)] != in[word_of(holder(reg_of[c.outputs + i]))]) return false;
  }
  return true;
}

// Every sharing of registers that the operands allow, each over `cases`
// inputs: what differs from the reference (or faults), one line per sharing.
// A sharing whose words never meet the precondition is not run.
std::vector<std::string> sharing_faults(const chain_case &c, const char *ptx,
                                        const std::vector<ptx_operand> &ops, int cases,
                                        int *runs = nullptr) {
  std::vector<std::string> faults;
  ptx_program p = parse_ptx(ptx);
  unsigned long seed = test_seed();
  std::mt19937_64 rng(seed);
  if (runs != nullptr) *runs = 0;
  for (const std::vector<size_t> &reg_of : sharings(ops)) {
    for (int n = 0; n < cases; n++) {
      std::vector<u32> in = case_words(c, n, rng), got;
      if (!share_words(c, reg_of, in)) continue;
      if (runs != nullptr) ++*runs;
      std::string fault = run_shared(c, p, reg_of, in, &got);
      std::vector<u32> want = c.reference(in);
      got.resize(want.size());
      if (fault.empty() && got != want) fault = "a result differs from the reference";
      if (!fault.empty()) {
        faults.push_back(std::string(c.name) + " with" + describe_sharing(reg_of) + ": " + fault +
                         " (seed " + std::to_string(seed) + " case " + std::to_string(n) + ")");
        break;
      }
    }
  }
  return faults;
}

// The constraints of the chain's asm statement, read from the device code.
std::vector<ptx_operand> chain_constraints(const chain_case &c) {
  static const std::map<std::string, std::vector<ptx_operand>> found = device_constraints();
  auto f = found.find(c.ptx_name);
  return f == found.end() ? std::vector<ptx_operand>() : f->second;
}

// The operands the test gives a chain are those of its asm statement, and
// with every sharing of registers its constraints allow the PTX text gives
// the reference's result.
TEST_P(Chain, EverySharingOfRegistersItsConstraintsAllowGivesTheSameResult) {
  const chain_case &c = GetParam();
  std::vector<ptx_operand> ops = chain_constraints(c);
  ASSERT_EQ(ops.size(), (size_t)(c.outputs + c.inputs))
      << c.ptx_name << ": no asm statement with these operands in gpu/carry.h";
  int outputs = 0, inout = 0;
  for (const ptx_operand &o : ops) {
    outputs += o.output;
    inout += o.output && o.read;
  }
  ASSERT_EQ(outputs, c.outputs) << c.name;
  ASSERT_EQ(inout, c.inout) << c.name;
  int runs;
  std::vector<std::string> faults = sharing_faults(c, c.ptx, ops, 2000, &runs);
  EXPECT_TRUE(faults.empty()) << faults.size() << " sharings fail, the first "
                              << testing::PrintToString(std::vector<std::string>(
                                     faults.begin(),
                                     faults.begin() + std::min<size_t>(faults.size(), 6)));
  EXPECT_GE(runs, 2000) << c.name;  // at least the plain placement's cases
}

INSTANTIATE_TEST_SUITE_P(Carry, Chain, testing::ValuesIn(chains()),
                         [](const testing::TestParamInfo<chain_case> &i) { return i.param.name; });

// Every asm statement of gpu/carry.h is one of the chains run here, so that
// a new chain (or one whose statement the reader no longer finds) cannot go
// unchecked.
TEST(PtxInterpreter, EveryAsmStatementOfTheChainsIsRun) {
  std::map<std::string, std::vector<ptx_operand>> found = device_constraints();
  std::set<std::string> run;
  for (const chain_case &c : chains()) run.insert(c.ptx_name);
  for (const auto &f : found) EXPECT_EQ(run.count(f.first), 1u) << f.first << " is not run";
  for (const std::string &name : run) EXPECT_EQ(found.count(name), 1u) << name << " not found";
}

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

chain_case chain_named(const std::string &name) {
  for (const chain_case &c : chains()) {
    if (name == c.name) return c;
  }
  ADD_FAILURE() << "no chain " << name;
  return chains()[0];
}

// The Montgomery round's operands as they were before its outputs became
// early-clobber: four "+r" limbs, the "=&r" carry, five inputs.
std::vector<ptx_operand> montgomery_mac_3_with_plain_limbs() {
  return operands_of(R"("+r"(t[0]), "+r"(t[1]), "+r"(t[2]), "+r"(t[3]), "=&r"(c))",
                     R"("r"(m), "r"(q[0]), "r"(q[1]), "r"(q[2]), "r"(cin))");
}

// The same round with the high half of m q[2] moved into the first chain
// and the carry-in into the second: exact with a register per operand, but it
// reads cin (%9) after it has written t[3] (%3), so with the two in one
// register, as the compiler gave them for t[3] = cin = 0, it adds t[3]'s new
// value instead of the carry.
#define REORDERED_MONTGOMERY_MAC_3     \
  "add.cc.u32 %0, %0, 0xFFFFFFFF;\n\t" \
  "madc.lo.cc.u32 %1, %5, %7, %1;\n\t" \
  "madc.lo.cc.u32 %2, %5, %8, %2;\n\t" \
  "madc.hi.cc.u32 %3, %5, %8, %3;\n\t" \
  "addc.u32 %4, 0, 0;\n\t"             \
  "mad.hi.cc.u32 %1, %5, %6, %1;\n\t"  \
  "madc.hi.cc.u32 %2, %5, %7, %2;\n\t" \
  "addc.cc.u32 %3, %3, %9;\n\t"        \
  "addc.u32 %4, %4, 0;\n\t"            \
  "mov.u32 %0, 0;"

// The sharing run catches what the plain run cannot: the reordered round
// passes with a register per operand and fails with cin in t[3]'s register.
TEST(PtxInterpreter, SharingRunRejectsAChainThatReadsAnInputAfterItsSharedOutput) {
  chain_case c = chain_named("montgomery_mac_3");
  std::vector<ptx_operand> plain = montgomery_mac_3_with_plain_limbs();
  std::vector<size_t> own(plain.size()), cin_in_t3(plain.size());
  for (size_t i = 0; i < plain.size(); i++) own[i] = cin_in_t3[i] = i;
  cin_in_t3[9] = 3;
  ptx_program reordered = parse_ptx(REORDERED_MONTGOMERY_MAC_3);
  ptx_program real = parse_ptx(CARRY_PTX_MONTGOMERY_MAC_3);
  std::mt19937_64 rng(test_seed());
  int wrong = 0, runs = 0;
  for (int n = 0; n < 2000; n++) {
    std::vector<u32> in = case_words(c, n, rng), got;
    c.precondition(in);
    ASSERT_EQ(run_shared(c, reordered, own, in, &got), "");
    ASSERT_EQ(got, c.reference(in)) << "the reordered round is exact with its own registers";
    if (!share_words(c, cin_in_t3, in)) continue;
    runs++;
    ASSERT_EQ(run_shared(c, real, cin_in_t3, in, &got), "");
    ASSERT_EQ(got, c.reference(in)) << "the round as it stands reads cin as it writes t[3]";
    ASSERT_EQ(run_shared(c, reordered, cin_in_t3, in, &got), "");
    wrong += got != c.reference(in);
  }
  EXPECT_GT(runs, 500);
  EXPECT_GT(wrong, 0) << "no case shows the reordered round's fault";
  EXPECT_FALSE(sharing_faults(c, REORDERED_MONTGOMERY_MAC_3, plain, 200).empty());
}

// With "+r" limbs the round as it stands is wrong too, for other sharings
// (m in t[0]'s register: m is read after t[0] is written); the early-clobber
// limbs of the device code allow none, and the reordered round then passes.
TEST(PtxInterpreter, EarlyClobberLimbsLeaveNoSharingToTheCompiler) {
  chain_case c = chain_named("montgomery_mac_3");
  std::vector<std::string> faults =
      sharing_faults(c, CARRY_PTX_MONTGOMERY_MAC_3, montgomery_mac_3_with_plain_limbs(), 200);
  EXPECT_FALSE(faults.empty());
  bool m_in_t0 = false;
  for (const std::string &f : faults) m_in_t0 |= f.find(" %5 in %0:") != std::string::npos;
  EXPECT_TRUE(m_in_t0) << testing::PrintToString(faults);
  std::vector<ptx_operand> device = chain_constraints(c);
  ASSERT_EQ(device.size(), 10u);
  EXPECT_EQ(sharings(device).size(), 1u);
  EXPECT_TRUE(sharing_faults(c, REORDERED_MONTGOMERY_MAC_3, device, 200).empty());
  // the count of sharings: 4 "+r" limbs for each of 5 inputs, or its own
  EXPECT_EQ(sharings(montgomery_mac_3_with_plain_limbs()).size(), 3125u);
}

// mul24.hi as the PTX ISA defines it: d = bits 16..47 of the 48-bit product
// of the low 24 bits of a and b; the upper 8 bits of each operand are
// ignored. The values are worked out by hand.
TEST(PtxInterpreter, Mul24HiIsBits16To47OfThe24BitProduct) {
  struct row {
    u32 a, b, hi, lo;
  };
  const row rows[] = {
      {0xFFFFFFu, 0xFFFFFFu, 0xFFFFFE00u, 0xFE000001u},  // (2^24 - 1)^2 = 2^48 - 2^25 + 1
      {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFE00u, 0xFE000001u},
      {0x01000000u, 0x12345678u, 0, 0},        // a's low 24 bits are 0
      {0x10000u, 0x10000u, 0x10000u, 0},       // 2^32
      {0x800000u, 0x800000u, 0x40000000u, 0},  // 2^46
      {0xFFFFu, 0x1u, 0, 0xFFFFu},
      {0x10000u, 0x1u, 1, 0x10000u},
  };
  for (const row &w : rows) {
    std::vector<ptx_value> op = {{0, false}, {w.a, true}, {w.b, true}};
    ASSERT_EQ(run_ptx("mul24.hi.u32 %0, %1, %2;", op), "");
    EXPECT_EQ(op[0].v, w.hi) << std::hex << w.a << " " << w.b;
    ASSERT_EQ(run_ptx("mul24.lo.u32 %0, %1, %2;", op), "");
    EXPECT_EQ(op[0].v, w.lo) << std::hex << w.a << " " << w.b;
  }
}

// mul24_split as the device computes it (mul24.hi through the interpreter,
// the low half from the low 32 bits of the product) and as the CPU does,
// against the plain 48-bit product: every pair of edge limbs, then random
// limbs.
TEST(Mul24, DeviceAndHostHalvesMatchThePlainProduct) {
  const u32 edges[] = {0,         1,         2,         0xFFu,     0xFFFFu,   0x10000u,
                       0x7FFFFFu, 0x800000u, 0x800001u, 0xFFFFFEu, 0xFFFFFFu, 0xAAAAAAu};
  std::vector<std::pair<u32, u32>> pairs;
  for (u32 a : edges) {
    for (u32 b : edges) pairs.push_back({a, b});
  }
  std::mt19937_64 rng(test_seed());
  for (int n = 0; n < 20000; n++) {
    pairs.push_back({(u32)rng() & LIMB24_MASK, (u32)rng() & LIMB24_MASK});
  }
  ptx_program p = parse_ptx(CARRY_PTX_MUL24_HI);
  for (const auto &ab : pairs) {
    u32 a = ab.first, b = ab.second;
    u64 product = (u64)a * b;
    u32 want_lo = (u32)product & LIMB24_MASK, want_hi = (u32)(product >> 24);
    std::vector<ptx_value> regs = {{0, false}, {a, true}, {b, true}};
    ASSERT_EQ(run_program(p, regs, 3), "");
    // the device: lo = __umul24(a, b) & mask, hi = mul24.hi >> 8
    u32 device_lo = (a * b) & LIMB24_MASK, device_hi = regs[0].v >> 8;
    ASSERT_EQ(device_lo, want_lo) << a << " " << b;
    ASSERT_EQ(device_hi, want_hi) << a << " " << b;
    u32 lo, hi;
    mul24_split(a, b, &lo, &hi);
    ASSERT_EQ(lo, want_lo) << a << " " << b;
    ASSERT_EQ(hi, want_hi) << a << " " << b;
  }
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
