// corpus-gen: writes the shipped bench-v2 prompt corpus.
//
//   corpus-gen [OUTPUT_DIR]      (default: prompt-corpus/bench-v2)
//
// Every prompt is composed here from the word lists and sentence templates
// below with a fixed-seed generator, so the output is the same byte for byte
// on every machine and needs no download or system word list. Lengths aim at
// each profile's nominal prompt size, estimated at about four characters of
// English text per token.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// splitmix64: small, fast and fully specified.
class Rng {
 public:
  // The whole state is one 64-bit counter, so one seed gives the same sequence on every platform.
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  // Each call adds a fixed odd step to the counter and mixes the result with shifts and
  // multiplies; unsigned overflow wraps, which is defined behaviour.
  std::uint64_t next() {
    std::uint64_t z = (s_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // The value is taken modulo n, so n must be at least 1.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  // Inclusive at both ends: between(4, 7) draws one of 4, 5, 6 or 7 through below(4).
  int between(int lo, int hi) { return lo + static_cast<int>(below(static_cast<std::size_t>(hi - lo + 1))); }
  template <class T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

 private:
  std::uint64_t s_;
};

using sv = const char*;

// Each word table is drawn from uniformly by index. Adding, removing or reordering an entry
// changes which text a given draw yields, so it changes the generated corpus.
const sv kFirstNames[] = {"Amara", "Bilal",  "Chen", "Dana",   "Emeka", "Farah", "Goran", "Hana",  "Ivo",
                          "Jonas", "Keiko",  "Lena", "Mateo",  "Nadia", "Omar",  "Priya", "Quinn", "Rosa",
                          "Sami",  "Tomas",  "Uma",  "Viktor", "Wren",  "Yusuf", "Zofia", "Anika", "Bruno",
                          "Carla", "Dmitri", "Elif", "Felix",  "Greta", "Hugo",  "Ines",  "Jalen", "Kofi"};
const sv kLastNames[] = {"Okafor", "Lindqvist", "Moreau", "Tanaka", "Haddad",   "Novak",   "Brennan",  "Castillo",
                         "Petrov", "Achebe",    "Larsen", "Iqbal",  "Romero",   "Fischer", "Mensah",   "Kowalski",
                         "Sato",   "Duarte",    "Quint",  "Varga",  "Nakamura", "Osei",    "Ferreira", "Holm"};
const sv kRoles[] = {"operations lead",  "site engineer",        "data analyst",       "product manager",
                     "finance officer",  "quality inspector",    "support manager",    "research scientist",
                     "procurement lead", "safety officer",       "logistics planner",  "head of maintenance",
                     "account director", "clinical coordinator", "software architect", "field technician"};
// Each phrase begins with an article so that it reads as a sentence's subject; a report passage
// uses one as its subject.
const sv kOrgs[] = {"the Harbor Street clinic",     "a regional grain cooperative", "the municipal water board",
                    "a mid-sized bicycle maker",    "the county library network",   "a cold-chain logistics firm",
                    "an online furniture retailer", "the university robotics lab",  "a community credit union",
                    "a coastal ferry operator",     "a specialty coffee roaster",   "the city transit authority",
                    "a solar panel installer",      "a veterinary hospital group",  "a boutique hotel chain",
                    "an independent game studio",   "a textile recycling plant",    "the regional blood bank",
                    "a commercial bakery",          "a wind farm maintenance crew", "a small publishing house",
                    "a hospital pharmacy",          "a vineyard and winery",        "a freight rail terminal"};
const sv kPlaces[] = {"the north warehouse", "the east depot",      "the main plant",       "the downtown branch",
                      "the river site",      "the airport office",  "the hill campus",      "the harbour yard",
                      "the west annex",      "the training centre", "the overflow storage", "the customer hub"};
const sv kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                      "July",    "August",   "September", "October", "November", "December"};
const sv kMetrics[] = {"on-time delivery",
                       "average wait time",
                       "energy use per unit",
                       "first-call resolution",
                       "scrap rate",
                       "monthly active members",
                       "gross margin",
                       "staff turnover",
                       "inventory accuracy",
                       "mean time to repair",
                       "customer satisfaction",
                       "fill rate",
                       "water loss",
                       "defect rate",
                       "occupancy",
                       "return rate"};
const sv kProblems[] = {"a pump that kept tripping its breaker",
                        "a backlog of unanswered support tickets",
                        "a supplier that missed three deliveries",
                        "a cooling unit running above its set point",
                        "a billing error that double-charged some customers",
                        "a software update that slowed checkout",
                        "a staff shortage on the night shift",
                        "a leak under the loading bay",
                        "a batch of mislabeled parcels",
                        "a spike in cancelled bookings",
                        "a forklift that failed its inspection",
                        "a data export that dropped half of its rows",
                        "a roof drain blocked by leaves",
                        "an expired safety certificate",
                        "a sensor reporting impossible readings",
                        "a scheduling clash between two teams"};
const sv kActions[] = {"replaced the worn part and added a weekly check",
                       "hired two temporary staff for six weeks",
                       "moved the work to a second supplier",
                       "rolled the update back and reopened the old path",
                       "wrote a short checklist for every shift",
                       "refunded the affected customers within two days",
                       "added an alert that fires before the limit is reached",
                       "re-trained the team on the procedure",
                       "split the queue by urgency",
                       "asked the vendor for a root-cause report",
                       "paused the project until the budget review",
                       "ran a two-week pilot at one site"};
const sv kOutcomes[] = {"the problem has not come back since",
                        "the numbers improved but remain below target",
                        "costs rose slightly in the short term",
                        "customers noticed and said so in the survey",
                        "the fix bought time but is not permanent",
                        "two other sites asked to copy the approach",
                        "the board wants a second opinion before scaling it",
                        "overtime dropped by almost a third",
                        "the audit found no further issues",
                        "the team expects a full recovery by next quarter"};
// Topics are the subject of article passages and of long-answer requests.
const sv kTopics[] = {"remote work policies",
                      "urban beekeeping",
                      "battery recycling",
                      "the history of public libraries",
                      "soil health on small farms",
                      "noise in open-plan offices",
                      "night trains in Europe",
                      "repairable electronics",
                      "community solar projects",
                      "sleep and shift work",
                      "reducing food waste in restaurants",
                      "rainwater harvesting",
                      "accessible website design",
                      "the economics of bike lanes",
                      "indoor air quality in schools",
                      "volunteer fire brigades",
                      "lighthouse keeping",
                      "cold storage for vaccines",
                      "open-source hardware",
                      "river restoration",
                      "microgrids for islands",
                      "the craft of bookbinding",
                      "heat pumps in old houses",
                      "data privacy for small shops"};
// These fill "{adj}" after the word "a" in the templates, so each must begin with a consonant
// sound.
const sv kAdjectives[] = {"steady", "uneven", "promising", "disappointing", "gradual", "sharp", "modest", "surprising"};

// Upper-cases only an ASCII lower-case first letter; anything else, an empty string included,
// comes back unchanged.
std::string cap(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// "a" or "an" before a noun phrase.
std::string a_or_an(const std::string& noun) {
  // Looks only at the first character and only at lower-case vowels: "internal memo" gives "an
  // internal memo", "handover note" gives "a handover note", and an empty noun gets "a ".
  return (std::string_view("aeiou").find(noun.empty() ? 'x' : noun[0]) != std::string_view::npos ? "an " : "a ") + noun;
}

// k distinct indices below n, in random order (a partial Fisher-Yates shuffle).
std::vector<std::size_t> distinct(Rng& r, std::size_t n, std::size_t k) {
  std::vector<std::size_t> idx(n);
  for (std::size_t i = 0; i < n; ++i) idx[i] = i;
  // Each step swaps a random not-yet-chosen index into place i. With n 8 and k 3, three swaps fill
  // idx[0..2] and the rest is cut off. k must not exceed n.
  for (std::size_t i = 0; i < k; ++i) std::swap(idx[i], idx[i + r.below(n - i)]);
  idx.resize(k);
  return idx;
}

template <std::size_t N>
std::string draw(Rng& r, const sv (&items)[N]) {
  // Picks through Rng::pick and returns the chosen entry as a std::string.
  return r.pick(items);
}

// Fills a template from left to right, one draw per placeholder, so the text
// does not depend on the compiler's order of evaluation. "{subject}" is the
// passage's subject, "{12-80}" a number in that range, "{Word}" capitalises
// what "{word}" would give.
std::string fill(Rng& r, std::string_view tmpl, const std::string& subject) {
  // For "{Person} asked", the key becomes "person" with upper set: one first name and one last
  // name are drawn, joined by a space and capitalised.
  std::string out;
  std::size_t i = 0;
  while (i < tmpl.size()) {
    const std::size_t open = tmpl.find('{', i);
    if (open == std::string_view::npos) {
      out.append(tmpl.substr(i));
      break;
    }
    out.append(tmpl.substr(i, open - i));
    const std::size_t close = tmpl.find('}', open);
    // The text between the braces is the key, so every '{' in a template needs a matching '}'.
    std::string key(tmpl.substr(open + 1, close - open - 1));
    i = close + 1;
    // A capital first letter marks the key for capitalising; the key is lower-cased before the
    // lookup, so "{Outcome}" matches "outcome".
    const bool upper = key[0] >= 'A' && key[0] <= 'Z';
    if (upper) key[0] = static_cast<char>(key[0] - 'A' + 'a');
    std::string v;
    // A key that starts with a digit is a range: "{40-79}" splits at the dash into 40 and 79 and
    // draws a whole number between them, both included.
    if (key[0] >= '0' && key[0] <= '9') {
      const std::size_t dash = key.find('-');
      v = std::to_string(r.between(std::stoi(key.substr(0, dash)), std::stoi(key.substr(dash + 1))));
    } else if (key == "subject") {
      v = subject;
    } else if (key == "person") {
      v = draw(r, kFirstNames);
      v += " ";
      v += draw(r, kLastNames);
    } else if (key == "role") {
      v = draw(r, kRoles);
    } else if (key == "place") {
      v = draw(r, kPlaces);
    } else if (key == "month") {
      v = draw(r, kMonths);
    } else if (key == "metric") {
      v = draw(r, kMetrics);
    } else if (key == "problem") {
      v = draw(r, kProblems);
    } else if (key == "action") {
      v = draw(r, kActions);
    } else if (key == "outcome") {
      v = draw(r, kOutcomes);
    } else if (key == "adj") {
      v = draw(r, kAdjectives);
    } else if (key == "updown") {
      // One draw, so "up" and "down" are equally likely.
      v = r.below(2) ? "up" : "down";
    }
    // An unrecognised key leaves v empty and makes no draw.
    out += upper ? cap(v) : v;
  }
  return out;
}

// A report passage opens with one of the first two entries, so moving a sentence into or out of
// those places changes which sentences can begin a report.
const sv kReportSentences[] = {
    "In {month}, {subject} recorded a {adj} change in {metric}, which moved from {40-79} to {50-95} percent.",
    "{person}, the {role}, reported {problem} at {place}.",
    "To deal with it, the team {action}.",
    "{Outcome}, according to {person}.",
    "The budget for the quarter was {12-480} thousand, of which {10-60} percent went to {place}.",
    "A survey of {40-900} customers found that {20-85} percent rated the service as good or better, while "
    "{3-20} percent asked for longer opening hours.",
    "Staff at {place} pointed out that {problem} had been raised twice before without a response.",
    "The {role} proposed that the team {action}, but the idea was put on hold until the numbers for {month} are in.",
    "Compared with the same period last year, {metric} is {updown} by {2-27} percent.",
    "Several people noted that the figures for {metric} are collected by hand and may be off by a few points.",
    "{person} will present a plan for {place} at the next meeting on {month} {2-28}.",
    "The vendor has promised a replacement within {2-21} working days, although the last two promises were not kept.",
    "There is disagreement about whether {problem} is a one-off or a sign of a wider problem.",
    "Until then, {place} will run on a reduced schedule of {3-6} days a week.",
    "{Person} asked whether the drop in {metric} at {place} could be explained by the change in {month}.",
    "Nobody could say for certain who had signed off on the change, and {person} agreed to find out."};

// An article passage opens with one of the first four entries; the same care applies to their
// order.
const sv kArticleSentences[] = {
    "Interest in {subject} has grown over the past {3-15} years, driven partly by rising costs and partly by "
    "curiosity.",
    "Supporters of {subject} argue that the benefits show up slowly and are easy to underestimate.",
    "Critics point out that most of the evidence comes from small projects run by enthusiasts.",
    "One study of {12-400} households found a {adj} effect that faded after the first year.",
    "{person}, who has worked on {subject} for a decade, says the hardest part is keeping people involved once "
    "the novelty wears off.",
    "Local rules differ a great deal, so what works in one town may be forbidden in the next.",
    "The upfront cost is usually between {2-9} and {10-40} thousand, which puts it out of reach for many small "
    "groups.",
    "Some of the best results came from projects that started small and grew only when the first phase had paid "
    "for itself.",
    "A common mistake is to copy a design from a different climate without adjusting it.",
    "Few of the early projects kept good records, which makes it hard to compare them fairly.",
    "In a survey of {50-600} people, {10-70} percent said they had heard of {subject}, but only {2-9} percent had "
    "tried it.",
    "{person} recalls that the first attempt, in {month} of that year, failed because nobody had budgeted for "
    "maintenance."};

// A passage of about `chars` characters, in paragraphs.
std::string passage(Rng& r, std::size_t chars, bool article) {
  // The subject is drawn once and used for every "{subject}", so the whole passage stays about one
  // organisation or one topic.
  const std::string subject = article ? draw(r, kTopics) : draw(r, kOrgs);
  std::string out;
  std::size_t in_para = 0;
  // Each paragraph holds 4 to 7 sentences, and the length is drawn again after every break.
  std::size_t para_len = static_cast<std::size_t>(r.between(4, 7));
  // Sentences are added until the length reaches chars, so a passage is at least chars long and
  // passes it by at most one sentence.
  while (out.size() < chars) {
    // A blank line starts a new paragraph when the sentence count has wrapped to zero; otherwise a
    // space separates sentences.
    if (!out.empty()) out += in_para == 0 ? "\n\n" : " ";
    // The first sentences of each list make sense without anything before them.
    sv tmpl;
    if (article) {
      tmpl = out.empty() ? kArticleSentences[r.below(4)] : r.pick(kArticleSentences);
    } else {
      tmpl = out.empty() ? kReportSentences[r.below(2)] : r.pick(kReportSentences);
    }
    out += fill(r, tmpl, subject);
    if (++in_para == para_len) {
      in_para = 0;
      para_len = static_cast<std::size_t>(r.between(4, 7));
    }
  }
  return out;
}

// Kinds of text, named in the prompt's opening line; vision_prompt also draws from the report
// kinds.
const sv kReportKinds[] = {"incident report",       "set of meeting notes", "quarterly update", "customer email thread",
                           "project status report", "internal memo",        "handover note",    "audit summary"};
const sv kArticleKinds[] = {"article", "blog post", "newsletter piece", "briefing note", "magazine column"};

// The number drawn must match the cases: below(6), with cases 0 to 4 and a default, gives each of
// the six requests a chance of one in six.
std::string ask(Rng& r, bool article) {
  if (article) {
    switch (r.below(6)) {
      case 0: return "Summarise the main arguments for and against in a short paragraph each.";
      case 1: return "What evidence does the text give, and how convincing is it? Answer in five bullet points.";
      case 2: return "Rewrite the piece for a reader of about twelve years old, keeping the key facts.";
      case 3: return "List the open questions the text leaves unanswered.";
      case 4:
        return "Write three questions a sceptical journalist might ask, with the answer the text suggests for each.";
      default: return "Give me a one-sentence summary, then a list of the numbers mentioned and what each refers to.";
    }
  }
  // Report requests: below(8) gives each of the eight a chance of one in eight.
  switch (r.below(8)) {
    case 0: return "Summarise this in three bullet points for a busy manager.";
    case 1: return "List every action item with an owner and a date where the text gives one.";
    case 2: return "What are the biggest risks here, and what would you do about each one first?";
    case 3: return "Draft a short, polite reply that asks for the missing figures.";
    case 4: return "Put the figures mentioned into a table with one row per metric.";
    case 5: return "Which statements in the text contradict each other? Quote them.";
    case 6: return "Explain what happened in plain language, in no more than one hundred words.";
    default: return "Write a one-paragraph summary and then suggest two follow-up questions.";
  }
}

// A document of `chars` characters with a request around it.
std::string document_prompt(Rng& r, std::size_t chars) {
  // One document in three is an article (below(3) is 0); the rest are reports.
  const bool article = r.below(3) == 0;
  const std::string kind = article ? r.pick(kArticleKinds) : r.pick(kReportKinds);
  const std::string request = ask(r, article);
  std::string head;
  switch (r.below(4)) {
    case 0: head = "Please read the following " + kind + " and help me with it.\n\n"; break;
    case 1: head = "Below is " + a_or_an(kind) + " I received this morning.\n\n"; break;
    case 2: head = "I need your help with this " + kind + ".\n\n"; break;
    default: head = "Here is " + a_or_an(kind) + ":\n\n"; break;
  }
  // The 2 covers the blank line between the body and the request. With chars 1024, a 60-character
  // head and a 50-character request, the body aims at 912 characters. A target too small to leave
  // 200 characters gives a 200-character body.
  const std::size_t overhead = head.size() + request.size() + 2;
  std::string body = passage(r, chars > overhead + 200 ? chars - overhead : 200, article);
  return head + body + "\n\n" + request;
}

// A long document in titled sections, for the largest prompts.
std::string long_document_prompt(Rng& r, std::size_t chars) {
  // The organisation only names the review in its opening line; each section's passage draws its
  // own subject.
  const std::string org = r.pick(kOrgs);
  std::string out = "The following is the annual review of " + org +
                    ", with one section per site. Read all of it before answering.\n";
  const std::string request =
      "\nQuestion: across all sections, which site had the most persistent problem, what was tried, "
      "and what does the review suggest doing next? Cite the section titles you rely on.";
  int section = 1;
  // Sections are added while the text plus the closing question is shorter than chars; the test
  // runs before each section.
  while (out.size() + request.size() < chars) {
    out += "\n## Section " + std::to_string(section++) + ": " + cap(r.pick(kPlaces)) + "\n\n";
    const std::size_t left = chars - out.size() - request.size();
    // Each section aims at 1500 to 3000 characters, or at what is left of the target when that is
    // less.
    const auto size = std::min<std::size_t>(left, static_cast<std::size_t>(r.between(1500, 3000)));
    // One section in four is written as an article about a topic; the rest are reports.
    const bool article = r.below(4) == 0;
    out += passage(r, size, article);
    out += "\n";
  }
  return out + request;
}

const sv kGenres[] = {
    "detailed guide", "short story", "step-by-step tutorial",   "persuasive essay", "lesson plan",     "product brief",
    "letter",         "explainer",   "training manual chapter", "travel itinerary", "design document", "history"};
const sv kAudiences[] = {"complete beginners", "a city council",    "secondary school students",
                         "new employees",      "retired engineers", "a small business owner",
                         "a hiking club",      "first-year nurses"};
const sv kAngles[] = {"the main costs",      "common mistakes",     "a worked example",  "the history behind it",
                      "what to measure",     "how to get started",  "safety concerns",   "what experts disagree on",
                      "a week-by-week plan", "tools and materials", "a real-world case", "how to explain it to others"};

// A short request that asks for a long answer.
std::string long_answer_prompt(Rng& r, std::size_t chars) {
  // Builds a short request from a topic, a genre, an audience and three angles, then adds extras
  // until the text reaches chars. A decode_heavy target is 128 × 4 × 85..115 / 100, that is 435 to
  // 588 characters, so the number of extras sets most of the length.
  const std::string topic = r.pick(kTopics);
  std::string out = "Write ";
  out += a_or_an(r.pick(kGenres));
  out += " about " + topic + " for ";
  out += r.pick(kAudiences);
  // distinct with k 3 yields three different angles, so no angle repeats within one prompt.
  const std::vector<std::size_t> angles = distinct(r, std::size(kAngles), 3);
  out += ". Cover ";
  out += kAngles[angles[0]];
  out += ", ";
  out += kAngles[angles[1]];
  out += " and ";
  out += kAngles[angles[2]];
  out += ".";
  const sv extras[] = {" Use headings and keep each section focused.",
                       " Aim for at least a thousand words.",
                       " Include concrete numbers where you can, and say when they are estimates.",
                       " End with a checklist the reader can print.",
                       " Write in a warm, practical tone and avoid jargon.",
                       " Add a short glossary of the terms you use.",
                       " Give at least two examples from different countries.",
                       " Finish with the three questions readers ask most often, and answer them."};
  // A full shuffle of the extras, since k equals n. The length is tested before each one is added,
  // so the last extra may take the text past chars, and the prompt stays shorter than chars if the
  // extras run out.
  for (std::size_t i : distinct(r, std::size(extras), std::size(extras))) {
    if (out.size() >= chars) break;
    out += extras[i];
  }
  return out;
}

const sv kImageAsks[] = {
    "Describe the colours in the attached image and how they change from one corner to the other.",
    "Look at the attached picture. Which colour dominates each quarter of it?",
    "The attached image is a test pattern. Say whether it looks like a smooth gradient or has visible bands.",
    "Estimate the hex colour codes of the four corners of the attached image.",
    "Is the attached image suitable as a website background? Explain what you see first.",
    "Compare the top-left and bottom-right of the attached image and describe the difference."};

// A question about the attached image, with some context to reach the target size.
std::string vision_prompt(Rng& r, std::size_t chars) {
  std::string out = r.pick(kImageAsks);
  out += "\n\nSome context: the image belongs to ";
  const std::string tail = "\n\nKeep the answer short and refer to what is visible in the image.";
  // The budget leaves room for the question and the closing line; when the target is too small to
  // keep 200 characters for the passage, the passage aims at 200.
  const std::size_t budget = chars > out.size() + tail.size() + 200 ? chars - out.size() - tail.size() : 200;
  out += a_or_an(r.pick(kReportKinds)) + " we are preparing. ";
  // The passage is a report or an article with equal chance.
  out += passage(r, budget, r.below(2) == 0);
  return out + tail;
}

std::string json_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out;
}

// One output file: its name, how many distinct prompts it holds, the nominal token count that sets
// each prompt's target length, the generator function, and whether each line carries an image
// entry.
struct Profile {
  const char* name;
  std::size_t prompts;         // distinct prompts in the file
  std::size_t nominal_tokens;  // the profile's nominal prompt tokens
  std::string (*make)(Rng&, std::size_t);
  bool vision;
};

// Turns nominal tokens into target characters: 256 tokens give 1024 characters before the spread
// is applied.
constexpr std::size_t kCharsPerToken = 4;

// Each profile gets its own Rng seeded with seed, so its file depends only on that seed and on its
// own generator.
int write_profile(const Profile& p, const std::filesystem::path& dir, std::uint64_t seed) {
  Rng r(seed);
  std::set<std::string> seen;
  std::string text;
  std::size_t made = 0;
  while (made < p.prompts) {
    // Each prompt lands within about 15% of the nominal size.
    const std::size_t target = p.nominal_tokens * kCharsPerToken * static_cast<std::size_t>(r.between(85, 115)) / 100;
    std::string prompt = p.make(r, target);
    // A duplicate prompt is dropped and another is drawn, so the count is of distinct prompts;
    // each rejected draw still moves the generator on.
    if (!seen.insert(prompt).second) continue;
    text += "{\"prompt\":\"" + json_escape(prompt) + "\"";
    // Vision lines carry a fixed image entry: one image of 336 by 336.
    if (p.vision) text += ",\"images\":[{\"count\":1,\"width\":336,\"height\":336}]";
    text += "}\n";
    ++made;
  }
  // The whole file is built in memory and written in one go, replacing any earlier file of the
  // same name.
  const std::filesystem::path path = dir / (std::string(p.name) + ".jsonl");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  // close flushes the stream, so testing it afterwards catches a failure to open as well as a
  // failure to write.
  if (!out) {
    std::fprintf(stderr, "corpus-gen: cannot write %s\n", path.c_str());
    return 1;
  }
  // One summary line per file on standard output, with its prompt count and size in bytes.
  std::printf("%s: %zu prompts, %zu bytes\n", path.c_str(), made, text.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: corpus-gen [OUTPUT_DIR]\n\nWrites balanced, prefill_heavy, decode_heavy, context_max and vision.jsonl\n"
      "into OUTPUT_DIR (default prompt-corpus/bench-v2). The output is deterministic.\n";
  // Help is printed only when "--help" or "-h" is the sole argument; any other argument that
  // begins with '-' is a usage error with status 2.
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // The default is a relative path, resolved against the current directory.
  const std::filesystem::path dir = argc == 2 ? argv[1] : "prompt-corpus/bench-v2";
  std::error_code ec;
  // Missing parent directories are created too; a directory that already exists is not an error.
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "corpus-gen: cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  // Seeds are handed out in this order, so inserting or reordering a profile changes the seed, and
  // so the content, of every profile after it. The nominal token counts are the same ones
  // bench-twin's nominal_prompt_tokens returns.
  const Profile profiles[] = {
      {"balanced", 400, 256, document_prompt, false},
      {"prefill_heavy", 96, 2048, document_prompt, false},
      {"decode_heavy", 400, 128, long_answer_prompt, false},
      {"context_max", 32, 8192, long_document_prompt, false},
      {"vision", 300, 256, vision_prompt, true},
  };
  // A fixed starting seed: the profile at position n, counting from zero, uses this value plus n.
  std::uint64_t seed = 20260711;
  for (const Profile& p : profiles) {
    // The first failed write stops the run with status 1; files already written are kept.
    if (write_profile(p, dir, seed++) != 0) return 1;
  }
  return 0;
}
