// Before the question, the survey of the changed files that have a block index: each index
// is fetched and checked, and the installed copy scanned, so that the question tells the
// bytes still to fetch. Nothing is logged here: what it finds is told when the file's
// download comes, as it would be without it.
#include "FileFetch.h"
#include "PackageNames.h"
#include "StagingFiles.h"
#include "UpdateEngine.h"
#include "Watchdog.h"

#include <QTimer>

// False when there is nothing (more) to survey.
bool TUpdateEngine::StartBlockSurvey()
{
    FBlockPlans.clear();
    FTransferSize.reset();
    FSurveyFile = -1;
    if (!SurveyNext())
        return false;
    enterPhase(TPhase::Surveying);
    SurveyDeadline->start();
    return true;
}

// The survey's fetch under way goes, without a value.
void TUpdateEngine::StopSurvey()
{
    if (FSurvey) {
        FSurvey->ended = nullptr;
        FSurvey->deleteLater();
        FSurvey = nullptr;
    }
    FSurveyFile = -1;
}

// The survey took longer than its deadline, however its servers paced it: the file under
// way and those after it count whole, and the question follows. Their indexes are asked for
// again when their downloads come.
void TUpdateEngine::SurveyOverdue()
{
    if (FPhase != TPhase::Surveying || !FSurvey)
        return;
    StopSurvey();
    OfferUpdate();
}

bool TUpdateEngine::SurveyNext()
{
    for (int i = FSurveyFile + 1; i < FFiles.size(); ++i) {
        const TFileEntry& entry = FFiles.at(i);
        if (entry.Blocks.isEmpty() || packageNameRefusal(entry.Name) || installedAsPinned(entry) ||
            identicalInFolder(entry) || patchFor(entry, patchSourceDigest(entry)))
            continue;
        const std::optional<qint64> installed =
            Staging::regularFileSize(applicationDirectory() + entry.Name, false);
        if (!installed || *installed <= 0)
            continue;
        FSurveyFile = i;
        // Before any update: no transaction, and nothing to log or show.
        TFileFetch::TContext context = fetchContext(i);
        context.update = nullptr;
        context.log = [](const QString&) {};
        context.progressed = [] {};
        FSurvey = new TFileFetch(context, i, entry, std::nullopt, this);
        FSurvey->ended = [this](const TFileFetch::TResult& result) { SurveyEnded(result); };
        FSurvey->survey();
        return true;
    }
    SurveyDeadline->stop();
    FSurveyFile = -1;
    return false;
}

// The index of the surveyed file has come, or not: what it found is kept for the file's
// download, and the survey goes on, or the question follows.
void TUpdateEngine::SurveyEnded(const TFileFetch::TResult& result)
{
    if (FPhase != TPhase::Surveying)
        return;
    if (result.plan)
        FBlockPlans[FSurveyFile] = *result.plan;
    if (FSurvey) {
        FSurvey->deleteLater();
        FSurvey = nullptr;
    }
    if (!SurveyNext())
        OfferUpdate();
}
