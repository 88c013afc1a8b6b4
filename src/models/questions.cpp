/*
 * Keeps the questions an admin adds to the poll, checks questions and answers, and adds up or
 * exports what was answered. SplitChoices, CheckQuestion and CheckAnswer work without the
 * database, and AddQuestion and UpdateQuestion store what they are given without repeating the
 * checks. The three listings share ReadQuestions, which takes a missing table for having no
 * questions; QuestionResults then stops early, and the export reads its keys alone when given an
 * empty list. Changes to an existing question carry the admin's id, so another admin's question
 * stays untouched and is reported as false.
 */
#include "models/questions.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/numbers.h"
#include "base/utf8.h"

namespace models {
namespace {

// Indexed by the numeric value of QuestionKind in both directions, so the order has to follow the
// enum. The names are also what the kind column holds, and renaming one would make stored
// questions read as text.
constexpr std::array<std::string_view, 4> kKindNames = {"yesno", "choice", "scale", "text"};

// The choices travel as a JSON array both ways, so a choice may hold any text.
constexpr const char* kAdminQuestions =
    "SELECT question_id, kind, prompt, array_to_json(choices)::text, is_active FROM poll_question WHERE "
    "admin_id = $1 ORDER BY position, question_id";

// Team leads are linked to their admin as volunteers are.
constexpr const char* kVolunteerQuestions =
    "SELECT question_id, kind, prompt, array_to_json(choices)::text, is_active FROM poll_question WHERE "
    "is_active AND admin_id IN (SELECT admin_id FROM admin_volunteers WHERE volunteer_id = $1) ORDER BY "
    "admin_id, position, question_id";
// Turned off or not: an answer given before a question was turned off may still arrive from a phone's outbox.
constexpr const char* kAnswerableQuestions =
    "SELECT question_id, kind, prompt, array_to_json(choices)::text, is_active FROM poll_question WHERE "
    "admin_id IN (SELECT admin_id FROM admin_volunteers WHERE volunteer_id = $1)";

// max without GROUP BY gives one row even when the admin has no questions, so the insert always
// has something to select: the first question gets position 0 + 1 = 1, and one added after
// position 4 gets 5.
constexpr const char* kAddQuestion =
    "INSERT INTO poll_question (admin_id, kind, prompt, choices, position) SELECT $1, $2, $3, ARRAY(SELECT "
    "json_array_elements_text($4::json)), COALESCE(max(position), 0) + 1 FROM poll_question WHERE admin_id = "
    "$1";

// The kind is not among the columns set: a question keeps the kind it was added with. The new list
// of choices replaces the old one whole.
constexpr const char* kUpdateQuestion =
    "UPDATE poll_question SET prompt = $3, choices = ARRAY(SELECT json_array_elements_text($4::json)) WHERE "
    "question_id = $2::bigint AND admin_id = $1";

constexpr const char* kSetActive =
    "UPDATE poll_question SET is_active = $3 WHERE question_id = $2::bigint AND admin_id = $1";

// The admin's questions locked in their order, so two moves at once renumber one after the other.
constexpr const char* kLockOrder =
    "SELECT question_id FROM poll_question WHERE admin_id = $1 ORDER BY position, question_id FOR UPDATE";

constexpr const char* kSetPosition = "UPDATE poll_question SET position = $2 WHERE question_id = $1";

// Every answer to the admin's questions counted once per question overall (the street columns NULL,
// grouping 1) and once per street. A text answer counts under "".
constexpr const char* kAnswerCounts =
    "SELECT question_id, GROUPING(street_quadrant), street_quadrant, street_name, street_type, answer, "
    "count(*) FROM (SELECT qa.question_id, a.street_quadrant, a.street_name, a.street_type, CASE WHEN q.kind "
    "= 'text' THEN '' ELSE qa.answer END AS answer FROM poll_question_answer qa JOIN poll_question q ON "
    "q.question_id = qa.question_id JOIN poll_response r ON r.poll_response_id = qa.response_id JOIN poll p "
    "ON p.poll_id = r.poll_id JOIN address_database a ON a.address_id = p.address_id WHERE q.admin_id = $1) "
    "given GROUP BY GROUPING SETS ((question_id, answer), (question_id, street_quadrant, street_name, "
    "street_type, answer)) ORDER BY question_id, answer";

// The responses of responses.csv's pages, each with its answers to the admin's questions (none: one row
// with NULLs).
constexpr const char* kExportPage =
    "SELECT r.poll_response_id, qa.question_id, qa.answer FROM (SELECT r.poll_response_id FROM poll_response "
    "r JOIN poll p ON p.poll_id = r.poll_id WHERE p.user_id IN (SELECT volunteer_id FROM admin_volunteers "
    "WHERE admin_id = $1) AND r.poll_response_id > $2 ORDER BY r.poll_response_id LIMIT 5000) r LEFT JOIN "
    "poll_question_answer qa ON qa.response_id = r.poll_response_id AND qa.question_id IN (SELECT "
    "question_id "
    "FROM poll_question WHERE admin_id = $1) ORDER BY r.poll_response_id";

// The same pages when the admin has no questions, without touching the questions tables.
constexpr const char* kExportKeys =
    "SELECT r.poll_response_id, NULL, NULL FROM poll_response r JOIN poll p ON p.poll_id = r.poll_id WHERE "
    "p.user_id IN (SELECT volunteer_id FROM admin_volunteers WHERE admin_id = $1) AND r.poll_response_id > "
    "$2 ORDER BY r.poll_response_id LIMIT 5000";

// 42P01 is PostgreSQL's code for an undefined table.
bool MissingTable(const pg::Error& e) {
    return e.sqlstate == "42P01";
}

// Counts code points in UTF-8 text by leaving out continuation bytes, which have the form
// 10xxxxxx. The two bytes C3 A9 of "é" count as one, so the limits are in characters and not in
// bytes.
std::size_t Characters(std::string_view s) {
    return static_cast<std::size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The result points into `s` and is valid only as long as its text is. In "  ab " the first and
// last kept characters are at 2 and 3, so 3 - 2 + 1 = 2 characters remain; text of blanks alone
// gives an empty view.
std::string_view Trimmed(std::string_view s) {
    constexpr std::string_view kBlanks = " \t\r\n\v\f";
    const auto first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// dump throws on text that is not valid UTF-8, so the choices have to be checked before they get
// here.
std::string ChoicesJson(const std::vector<std::string>& choices) {
    return nlohmann::json(choices).dump();
}

// The statement has to take `key` as its one parameter and select the five columns scanned below.
// A single unreadable row fails the whole list.
pg::Result<std::vector<Question>> ReadQuestions(pg::Pool& db, const char* sql, std::int64_t key) {
    auto rows = db.Query(sql, {key}, pg::Effect::ReadsOnly);
    if (!rows) {
        // A database without the questions table behaves like one in which nobody has added a
        // question.
        if (MissingTable(rows.error())) {
            return std::vector<Question>{};
        }
        return pg::Fail(std::move(rows.error()));
    }
    std::vector<Question> out;
    out.reserve(rows->size());
    for (const pg::Row row : *rows) {
        Question q;
        std::string kind;
        std::string choices;
        if (auto read = row.Scan(q.id, kind, q.prompt, choices, q.active); !read) {
            return pg::Fail(std::move(read.error()));
        }
        // A kind name not in kKindNames is read as a text question, so the question stays in the
        // list.
        q.kind = ParseQuestionKind(kind).value_or(QuestionKind::Text);
        // With exceptions turned off, a text that doesn't parse gives a discarded value, which is
        // no array, and the question then simply has no choices.
        const auto list = nlohmann::json::parse(choices, nullptr, false);
        for (const auto& choice : list.is_array() ? list : nlohmann::json::array()) {
            if (choice.is_string()) {
                q.choices.push_back(choice.get<std::string>());
            }
        }
        out.push_back(std::move(q));
    }
    return out;
}

// Zero rows means that the admin has no question with that id. PostgreSQL also counts a row set to
// the values it already had, so saving without a change still gives true.
pg::Result<bool> Changed(pg::ExecResult changed) {
    if (!changed) {
        return pg::Fail(std::move(changed.error()));
    }
    return *changed > 0;
}

// The offered answers of a question, in the order the results list them.
std::vector<std::string> Offered(const Question& q) {
    switch (q.kind) {
        case QuestionKind::YesNo:
            return {"yes", "no"};
        case QuestionKind::Choice:
            return q.choices;
        case QuestionKind::Scale: {
            std::vector<std::string> points;
            // Written as plain decimal numbers, the form in which CheckAnswer hands back a scale
            // answer, so the counts find their slot by comparing text.
            for (int v = kScaleLow; v <= kScaleHigh; ++v) {
                points.push_back(std::to_string(v));
            }
            return points;
        }
        case QuestionKind::Text:
            break;
    }
    // kAnswerCounts puts all text answers under "", so a text question has this one slot.
    return {""};
}

}  // namespace

std::string_view QuestionKindName(QuestionKind kind) {
    return kKindNames[static_cast<std::size_t>(kind)];
}

std::optional<QuestionKind> ParseQuestionKind(std::string_view name) {
    for (std::size_t i = 0; i < kKindNames.size(); ++i) {
        if (kKindNames[i] == name) {
            return static_cast<QuestionKind>(i);
        }
    }
    return std::nullopt;
}

// Splits at line feeds, trims the lines and drops blank ones: "Red\r\n\n Blue" gives "Red" and
// "Blue". Repeated choices are kept here and refused by CheckQuestion.
std::vector<std::string> SplitChoices(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = Trimmed(text.substr(0, end));
        if (!line.empty()) {
            out.emplace_back(line);
        }
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    }
    return out;
}

// Gives the first refusal found, with the form field it belongs to, or nullopt when the draft may
// be stored. The prompt is tested for storable text before its characters are counted.
std::optional<FieldRefusal> CheckQuestion(const QuestionDraft& draft) {
    if (!base::IsStorableText(draft.prompt)) {
        return FieldRefusal{"prompt", "the question holds text that cannot be stored"};
    }
    if (base::IsBlank(draft.prompt)) {
        return FieldRefusal{"prompt", "write the question"};
    }
    if (Characters(draft.prompt) > kPromptLimit) {
        return FieldRefusal{"prompt", fmt::format("a question has at most {} characters", kPromptLimit)};
    }
    // Choices sent with another kind are not looked at, which is fine for adding because
    // AddQuestion stores an empty list for those kinds.
    if (draft.kind != QuestionKind::Choice) {
        return std::nullopt;
    }
    if (draft.choices.empty()) {
        return FieldRefusal{"choices", "a choice question needs at least one choice, one a line"};
    }
    if (draft.choices.size() > kChoicesLimit) {
        return FieldRefusal{"choices", fmt::format("a question has at most {} choices", kChoicesLimit)};
    }
    // The views point into draft.choices, which outlives the set. The comparison is exact, so
    // "Red" and "red" are two choices.
    std::set<std::string_view> seen;
    for (const std::string& choice : draft.choices) {
        if (!base::IsStorableText(choice)) {
            return FieldRefusal{"choices", "a choice holds text that cannot be stored"};
        }
        if (Characters(choice) > kChoiceLimit) {
            return FieldRefusal{"choices", fmt::format("a choice has at most {} characters", kChoiceLimit)};
        }
        if (!seen.insert(choice).second) {
            return FieldRefusal{"choices", fmt::format("\"{}\" is there twice", choice)};
        }
    }
    return std::nullopt;
}

// Three outcomes: an error with the message, nullopt for a question left unanswered, or the text
// to store.
base::Result<std::optional<std::string>, std::string> CheckAnswer(const Question& question,
                                                                  std::string_view text) {
    if (text.empty()) {
        return std::optional<std::string>{};
    }
    switch (question.kind) {
        case QuestionKind::YesNo:
            if (text != "yes" && text != "no") {
                return base::Fail(std::string("the answer is yes or no"));
            }
            break;
        case QuestionKind::Choice:
            if (std::find(question.choices.begin(), question.choices.end(), text) == question.choices.end()) {
                return base::Fail(std::string("the answer is not one of the question's choices"));
            }
            break;
        case QuestionKind::Scale: {
            // With `plus` off, a leading plus sign is not accepted.
            const auto point = base::ParseInt(text, base::IntForm{.plus = false});
            if (!point || *point < kScaleLow || *point > kScaleHigh) {
                return base::Fail(fmt::format("the answer is a number from {} to {}", kScaleLow, kScaleHigh));
            }
            // Written back from the number and not as it was typed, so the stored text equals one
            // of the points in Offered.
            return std::optional<std::string>(std::to_string(*point));
        }
        case QuestionKind::Text:
            if (!base::IsStorableText(text)) {
                return base::Fail(std::string("the answer holds text that cannot be stored"));
            }
            if (Characters(text) > kTextAnswerLimit) {
                return base::Fail(fmt::format("the answer has at most {} characters", kTextAnswerLimit));
            }
            break;
    }
    return std::optional<std::string>(std::string(text));
}

pg::Result<std::vector<Question>> ListQuestions(pg::Pool& db, std::int64_t admin) {
    return ReadQuestions(db, kAdminQuestions, admin);
}

pg::Result<std::vector<Question>> QuestionsForVolunteer(pg::Pool& db, std::int64_t user) {
    return ReadQuestions(db, kVolunteerQuestions, user);
}

pg::Result<std::vector<Question>> AnswerableQuestions(pg::Pool& db, std::int64_t user) {
    return ReadQuestions(db, kAnswerableQuestions, user);
}

pg::Result<void> AddQuestion(pg::Pool& db, std::int64_t admin, const QuestionDraft& draft) {
    auto added = db.Exec(
        kAddQuestion,
        {admin, QuestionKindName(draft.kind), draft.prompt,
         ChoicesJson(draft.kind == QuestionKind::Choice ? draft.choices : std::vector<std::string>{})});
    if (!added) {
        return pg::Fail(std::move(added.error()));
    }
    return {};
}

// Replaces the prompt and all choices; an empty list leaves the question without any. Answers
// already given are not touched, and QuestionResults still counts those to a choice that was
// removed.
pg::Result<bool> UpdateQuestion(pg::Pool& db, std::int64_t admin, std::int64_t id, const std::string& prompt,
                                const std::vector<std::string>& choices) {
    return Changed(db.Exec(kUpdateQuestion, {admin, id, prompt, ChoicesJson(choices)}));
}

pg::Result<bool> SetQuestionActive(pg::Pool& db, std::int64_t admin, std::int64_t id, bool active) {
    return Changed(db.Exec(kSetActive, {admin, id, active}));
}

// Swaps the question with its neighbour and stores the whole order again. False means that the
// admin has no such question; one already at the end it is moved towards stays there, and the
// answer is still true.
pg::Result<bool> MoveQuestion(pg::Pool& db, std::int64_t admin, std::int64_t id, bool up) {
    // Reading, locking and renumbering share one transaction, since the row locks last only until
    // it ends.
    return db.InTx([&](pg::Tx& tx) -> pg::Result<bool> {
        auto rows = tx.Query(kLockOrder, {admin});
        if (!rows) {
            return pg::Fail(std::move(rows.error()));
        }
        std::vector<std::int64_t> order;
        for (const pg::Row row : *rows) {
            std::int64_t key = 0;
            if (auto read = row.Scan(key); !read) {
                return pg::Fail(std::move(read.error()));
            }
            order.push_back(key);
        }
        // With the order 7, 3, 9, moving 9 up finds it at the third place and swaps it with 3; the
        // loop below then stores 7, 9, 3 as positions 1, 2, 3.
        const auto at = std::find(order.begin(), order.end(), id);
        if (at == order.end()) {
            return false;
        }
        if (up && at != order.begin()) {
            std::iter_swap(at, at - 1);
        } else if (!up && at + 1 != order.end()) {
            std::iter_swap(at, at + 1);
        }
        // Renumbered whole, so positions that two adds at once made equal come apart again.
        for (std::size_t i = 0; i < order.size(); ++i) {
            if (auto set = tx.Exec(kSetPosition, {order[i], static_cast<std::int64_t>(i + 1)}); !set) {
                return pg::Fail(std::move(set.error()));
            }
        }
        return true;
    });
}

// Works in two passes. The first sorts the counted rows into overall figures and a map of streets
// per question; the second works out averages and lays the street counts beside the overall
// answers, which needs the full list of answers that the first pass leaves.
pg::Result<std::vector<QuestionFigures>> QuestionResults(pg::Pool& db, std::int64_t admin) {
    auto questions = ListQuestions(db, admin);
    if (!questions) {
        return pg::Fail(std::move(questions.error()));
    }
    std::vector<QuestionFigures> out;
    if (questions->empty()) {
        return out;
    }
    auto rows = db.Query(kAnswerCounts, {admin}, pg::Effect::ReadsOnly);
    if (!rows) {
        return pg::Fail(std::move(rows.error()));
    }
    // From a question's id to its place in `out`, which is also its place in `streets`.
    std::map<std::int64_t, std::size_t> index;
    for (Question& q : *questions) {
        index[q.id] = out.size();
        QuestionFigures& f = out.emplace_back();
        // Slots are made before counting, so an offered answer that nobody gave still shows, with
        // 0. Offered returns its own copies, so moving out of them leaves the question's choices
        // whole.
        for (std::string& offered : Offered(q)) {
            f.overall.push_back({std::move(offered), 0});
        }
        f.question = std::move(q);
    }
    using StreetKey = std::tuple<std::string, std::string, std::string>;  // name, type, quadrant
    std::vector<std::map<StreetKey, std::map<std::string, std::int64_t>>> streets(out.size());
    for (const pg::Row row : *rows) {
        std::int64_t id = 0;
        std::int64_t overall = 0;
        std::int64_t count = 0;
        if (auto read = row.Read(0, id); !read) {
            return pg::Fail(std::move(read.error()));
        }
        if (auto read = row.Read(1, overall); !read) {
            return pg::Fail(std::move(read.error()));
        }
        if (auto read = row.Read(6, count); !read) {
            return pg::Fail(std::move(read.error()));
        }
        const auto found = index.find(id);
        // The questions and the counts come from two separate queries, so a question added in
        // between can have counts here but no entry.
        if (found == index.end()) {
            continue;
        }
        QuestionFigures& f = out[found->second];
        const std::string answer(row.Text(5));
        // GROUPING is 1 on the rows that add up all streets and 0 on those of one street. A street
        // column that is NULL in the data is therefore not taken for a total.
        if (overall == 1) {
            // Added up from the overall rows alone, because the street rows count the same answers
            // a second time.
            f.answers += count;
            auto slot = std::find_if(f.overall.begin(), f.overall.end(),
                                     [&](const AnswerCount& c) { return c.answer == answer; });
            // An answer to a choice since taken off the question still counts, after the offered ones.
            if (slot == f.overall.end()) {
                f.overall.push_back({answer, 0});
                slot = f.overall.end() - 1;
            }
            slot->count += count;
        } else {
            // The key is put together as name, type, quadrant, unlike the order of the columns, so
            // the map keeps streets sorted by name first.
            streets[found->second][{std::string(row.Text(3)), std::string(row.Text(4)),
                                    std::string(row.Text(2))}][answer] += count;
        }
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        QuestionFigures& f = out[i];
        // Two answers of 3 and one of 4 make 10 / 3, shown as "3.33". Without answers the average
        // is left unset, which also avoids dividing by zero.
        if (f.question.kind == QuestionKind::Scale && f.answers > 0) {
            std::int64_t sum = 0;
            for (const AnswerCount& c : f.overall) {
                sum += base::ParseInt(c.answer).value_or(0) * c.count;
            }
            f.average = fmt::format("{:.2f}", static_cast<double>(sum) / static_cast<double>(f.answers));
        }
        for (const auto& [key, counts] : streets[i]) {
            StreetAnswers s{std::get<2>(key), std::get<0>(key), std::get<1>(key), 0, {}};
            // The counts stand in the order of f.overall, so position i means the same answer in
            // both. An answer not given on this street gets 0 to keep the places aligned.
            for (const AnswerCount& c : f.overall) {
                const auto n = counts.find(c.answer);
                s.counts.push_back(n == counts.end() ? 0 : n->second);
                s.answers += s.counts.back();
            }
            f.streets.push_back(std::move(s));
        }
        // Busiest streets first. A stable sort leaves streets with equal totals in the map's order
        // of name, type and quadrant.
        std::stable_sort(
            f.streets.begin(), f.streets.end(),
            [](const StreetAnswers& a, const StreetAnswers& b) { return a.answers > b.answers; });
        // Cut after sorting, so the streets with the fewest answers go. The overall figures still
        // include their answers, having been counted from other rows.
        if (f.streets.size() > static_cast<std::size_t>(kStreetsShown)) {
            f.streets.resize(kStreetsShown);
        }
    }
    return out;
}

// Reads the responses after key `after` and turns their rows into one record per response: the
// key, then a cell per question in the order of `questions`. Passing lastKey back as `after` reads
// on from there.
pg::Result<ExportPage> ReadQuestionsExportPage(pg::Pool& db, std::int64_t admin, std::int64_t after,
                                               const std::vector<Question>& questions) {
    // Both statements take the same parameters and give the same three columns. The limit counts
    // responses and not joined rows, so the answers of one response are never split over two
    // pages.
    auto rows =
        db.Query(questions.empty() ? kExportKeys : kExportPage, {admin, after}, pg::Effect::ReadsOnly);
    if (!rows) {
        return pg::Fail(std::move(rows.error()));
    }
    std::map<std::int64_t, std::size_t> column;
    for (const Question& q : questions) {
        // Cell 0 holds the response's key, so the questions start at 1: ids 12 and 5, in that
        // order, get cells 1 and 2 of a record of three.
        column.emplace(q.id, column.size() + 1);
    }
    ExportPage page;
    // A page without rows hands back the key it was given.
    page.lastKey = after;
    for (const pg::Row row : *rows) {
        std::int64_t key = 0;
        if (auto read = row.Read(0, key); !read) {
            return pg::Fail(std::move(read.error()));
        }
        // The rows are ordered by response, so the answers of one response follow each other and a
        // new key starts a new record.
        if (page.records.empty() || key != page.lastKey) {
            // All cells start empty, and a question without an answer stays that way.
            std::vector<std::string>& record = page.records.emplace_back(questions.size() + 1);
            record[0] = std::to_string(key);
            page.lastKey = key;
        }
        // NULL stands for a response without answers to these questions, and for all rows of
        // kExportKeys. The record made above remains, with its key alone.
        if (row.IsNull(1)) {
            continue;
        }
        std::int64_t id = 0;
        if (auto read = row.Read(1, id); !read) {
            return pg::Fail(std::move(read.error()));
        }
        // An answer to a question that is not in `questions`, such as one added after that list
        // was read, has no cell and is left out.
        if (const auto at = column.find(id); at != column.end()) {
            page.records.back()[at->second] = row.Text(2);
        }
    }
    return page;
}

}  // namespace models
