#pragma once

// The campaign's own questions: an admin's extra questions on the poll form (yes/no, one of several choices,
// a 1 to 5 scale, short text), the checks of what the editor and the form send, and the figures and export of
// their answers. Every read treats a database without the questions tables as one without questions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "models/results.h"
#include "pg/pool.h"

namespace models {

enum class QuestionKind { YesNo, Choice, Scale, Text };

// The kind's name as stored and sent ("yesno", "choice", "scale", "text"), and back.
std::string_view QuestionKindName(QuestionKind kind);
std::optional<QuestionKind> ParseQuestionKind(std::string_view name);

inline constexpr std::size_t kPromptLimit = 200;  // characters of a question
inline constexpr std::size_t kChoicesLimit = 60;  // choices of a choice question
inline constexpr std::size_t kChoiceLimit = 200;  // characters of one choice
inline constexpr std::size_t kTextAnswerLimit = 500;
inline constexpr int kScaleLow = 1;
inline constexpr int kScaleHigh = 5;

struct Question {
    std::int64_t id = 0;
    QuestionKind kind = QuestionKind::YesNo;
    std::string prompt;
    std::vector<std::string> choices;  // a choice question's, in order
    bool active = true;
};

// What the editor sends for a question.
struct QuestionDraft {
    QuestionKind kind = QuestionKind::YesNo;
    std::string prompt;
    std::vector<std::string> choices;
};

// A refused field: its name and why, as the 400 answer says it.
struct FieldRefusal {
    std::string field;
    std::string reason;

    std::string Message() const { return field + ": " + reason; }
};

// The choices of the editor's box, one a line, blank lines and outer blanks dropped.
std::vector<std::string> SplitChoices(std::string_view text);

// Why the draft cannot be stored (field "prompt" or "choices"), nullopt when it can.
std::optional<FieldRefusal> CheckQuestion(const QuestionDraft& draft);

// The stored form of an answer to the question, or why it is not one (reason only; the caller names the
// field). An empty answer is no answer: nullopt value, no refusal.
base::Result<std::optional<std::string>, std::string> CheckAnswer(const Question& question,
                                                                  std::string_view text);

// Every question of the admin, in order, switched off or not.
pg::Result<std::vector<Question>> ListQuestions(pg::Pool& db, std::int64_t admin);

// The questions switched on of the admins the user (a volunteer or team lead) works for, in order.
pg::Result<std::vector<Question>> QuestionsForVolunteer(pg::Pool& db, std::int64_t user);
// Every question of the user's admins, those turned off too: what an answer sent to the poll may name.
pg::Result<std::vector<Question>> AnswerableQuestions(pg::Pool& db, std::int64_t user);

// The editor's changes. Each one names a question of the admin; false when it is not theirs (or not there).
pg::Result<void> AddQuestion(pg::Pool& db, std::int64_t admin, const QuestionDraft& draft);
// The prompt and choices change; the kind stays what it was (the stored answers were given to it).
pg::Result<bool> UpdateQuestion(pg::Pool& db, std::int64_t admin, std::int64_t id, const std::string& prompt,
                                const std::vector<std::string>& choices);
pg::Result<bool> SetQuestionActive(pg::Pool& db, std::int64_t admin, std::int64_t id, bool active);
// Swaps the question with its neighbour before (up) or after it; at the end of the list nothing moves.
pg::Result<bool> MoveQuestion(pg::Pool& db, std::int64_t admin, std::int64_t id, bool up);

// The figures of one question: how often each answer was given overall and on each street. A text
// question's answers are counted, not listed (the export has them).
struct AnswerCount {
    std::string answer;
    std::int64_t count = 0;
};
struct StreetAnswers {
    std::string quadrant;
    std::string streetName;
    std::string streetType;
    std::int64_t answers = 0;
    std::vector<std::int64_t> counts;  // in the order of QuestionFigures::overall
};
struct QuestionFigures {
    Question question;
    std::int64_t answers = 0;
    std::vector<AnswerCount> overall;    // every answer the question offers, in its order; one "" for text
    std::string average;                 // a scale's mean, two decimals; empty without answers
    std::vector<StreetAnswers> streets;  // the kStreetsShown streets with the most answers
};

// Added up from the stored answers at each view: a direct aggregate over the admin's own questions.
pg::Result<std::vector<QuestionFigures>> QuestionResults(pg::Pool& db, std::int64_t admin);

// A page of the questions export: the responses of the admin's volunteers after the key, each the response
// id followed by one answer per question of `questions` ("" when not answered).
pg::Result<ExportPage> ReadQuestionsExportPage(pg::Pool& db, std::int64_t admin, std::int64_t after,
                                               const std::vector<Question>& questions);

}  // namespace models
