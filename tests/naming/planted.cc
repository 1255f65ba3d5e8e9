// Names planted for the naming check's own test (tests/naming/run.sh): each `bad`
// name breaks one rule of .clang-tidy, each `Good` one follows it. Never compiled
// into anything.

#define bad_macro 1
#define GOOD_MACRO 1

namespace BadNamespace {}
namespace good_namespace {}

class bad_class {};
struct bad_struct {};
union bad_union {};
enum bad_enum { kGoodEnumerator, bad_enumerator };
using bad_alias = int;
typedef int bad_typedef;
template <typename bad_template_parameter>
struct GoodTemplate {};

void bad_function();
void GoodFunction(int BadParameter);

int BadVariable = 0;
const int bad_global_constant = 1;
constexpr int bad_constexpr = 2;
static const int bad_static_constant = 3;

struct GoodStruct {
  int BadPublicMember;
  int good_public_member;
};

class GoodClass {
 public:
  void badMethod();
  void GoodMethod();
  int good_accessor() const;
  static int bad_static_member;
  static int good_static_member_;

 protected:
  int bad_protected_member;
  int good_protected_member_;

 private:
  int badPrivateMember_;
  int good_private_member_;
};

void GoodFunction(int) {
  int BadLocal = 0;
  const int BadLocalConstant = 1;
  static const int bad_static_local_constant = 2;
  int good_local = BadLocal + BadLocalConstant + bad_static_local_constant;
  (void)good_local;
}
