<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name>EngineTexts</name>
    <message>
        <source>Unable to successfully upgrade</source>
        <translation>Aktualisierung fehlgeschlagen</translation>
    </message>
    <message>
        <source>Unable to go back</source>
        <translation>Zurückwechseln nicht möglich</translation>
    </message>
    <message>
        <source>%1 launcher</source>
        <translation>%1-Launcher</translation>
    </message>
    <message>
        <source>%1 notification</source>
        <translation>%1-Benachrichtigung</translation>
    </message>
    <message>
        <source>Update is available for you. Do you want to download new %1?</source>
        <translation>Ein Update ist verfügbar. Möchten Sie das neue %1 herunterladen?</translation>
    </message>
    <message>
        <source>Version %1 was withdrawn by its publisher. Do you want to go back to version %2?</source>
        <translation>Version %1 wurde vom Herausgeber zurückgezogen. Möchten Sie zu Version %2 zurückkehren?</translation>
    </message>
    <message>
        <source>Version %1 on the channel %2 is older than the installed one. Do you want to go back to it?</source>
        <translation>Version %1 im Kanal %2 ist älter als die installierte. Möchten Sie zu ihr zurückkehren?</translation>
    </message>
    <message>
        <source>Failed to get version information</source>
        <translation>Versionsinformationen konnten nicht abgerufen werden</translation>
    </message>
    <message>
        <source>Could not load one of the files</source>
        <translation>Eine der Dateien konnte nicht geladen werden</translation>
    </message>
    <message>
        <source>The launcher cannot write to its folder %1</source>
        <translation>Der Launcher kann nicht in seinen Ordner %1 schreiben</translation>
    </message>
    <message>
        <source>The launcher needs a folder of its own that you can write. Move it into such a folder, for example one under your home folder, and start it from there.</source>
        <translation>Der Launcher braucht einen eigenen Ordner, in den Sie schreiben können. Verschieben Sie ihn in einen solchen Ordner, zum Beispiel in einen Ordner unter Ihrem persönlichen Ordner, und starten Sie ihn von dort.</translation>
    </message>
    <message>
        <source>another launcher is updating this folder</source>
        <translation>ein anderer Launcher aktualisiert gerade diesen Ordner</translation>
    </message>
    <message>
        <source>There is no previous version to go back to</source>
        <translation>Es gibt keine frühere Version, zu der zurückgekehrt werden kann</translation>
    </message>
    <message>
        <source>Going back failed</source>
        <translation>Das Zurückwechseln ist fehlgeschlagen</translation>
    </message>
    <message>
        <source>Going back failed: %1</source>
        <translation>Das Zurückwechseln ist fehlgeschlagen: %1</translation>
    </message>
    <message>
        <source>The launcher cannot tell which folder it is in: the folder&apos;s name is not valid text (%1). Move it into a folder with a plain name and start it from there.</source>
        <translation>Der Launcher kann nicht feststellen, in welchem Ordner er liegt: Der Name des Ordners ist kein gültiger Text (%1). Verschieben Sie ihn in einen Ordner mit einem einfachen Namen und starten Sie ihn von dort.</translation>
    </message>
    <message>
        <source>Installed version: %1</source>
        <translation>Installierte Version: %1</translation>
    </message>
    <message>
        <source>New version: %1</source>
        <translation>Neue Version: %1</translation>
    </message>
    <message>
        <source>New version: %1 (older)</source>
        <translation>Neue Version: %1 (älter)</translation>
    </message>
    <message>
        <source>Channel: %1</source>
        <translation>Kanal: %1</translation>
    </message>
    <message>
        <source>Download size: %1</source>
        <translation>Downloadgröße: %1</translation>
    </message>
    <message>
        <source>Server: %1</source>
        <translation>Server: %1</translation>
    </message>
    <message>
        <source>Log file: %1</source>
        <translation>Protokolldatei: %1</translation>
    </message>
    <message>
        <source>Error on connect: connection refused</source>
        <translation>Fehler beim Verbinden: Verbindung abgelehnt</translation>
    </message>
    <message>
        <source>No answer came from the server for %1 s</source>
        <translation>Der Server hat %1 s lang nicht geantwortet</translation>
    </message>
    <message>
        <source>The server answered %1 for %2</source>
        <translation>Der Server antwortete %1 für %2</translation>
    </message>
    <message>
        <source>Disconnect from server without any data was occured</source>
        <translation>Die Verbindung zum Server wurde ohne Daten getrennt</translation>
    </message>
    <message>
        <source>An error occurred during the execution of the version information request: %1</source>
        <translation>Bei der Anfrage nach den Versionsinformationen ist ein Fehler aufgetreten: %1</translation>
    </message>
    <message>
        <source>An error occurred during the execution of the file request: %1</source>
        <translation>Bei der Anfrage nach einer Datei ist ein Fehler aufgetreten: %1</translation>
    </message>
    <message>
        <source>An error occurred during parsing version information: %1</source>
        <translation>Beim Lesen der Versionsinformationen ist ein Fehler aufgetreten: %1</translation>
    </message>
    <message>
        <source>The transfer of %1 broke off after %2 of %3 bytes</source>
        <translation>Die Übertragung von %1 brach nach %2 von %3 Bytes ab</translation>
    </message>
    <message>
        <source>The transfer of %1 broke off</source>
        <translation>Die Übertragung von %1 brach ab</translation>
    </message>
</context>
<context>
    <name>ProgressText</name>
    <message>
        <source>%1 s left</source>
        <translation>noch %1 s</translation>
    </message>
    <message>
        <source>%1 min left</source>
        <translation>noch %1 min</translation>
    </message>
    <message>
        <source>%1 h %2 min left</source>
        <translation>noch %1 h %2 min</translation>
    </message>
    <message>
        <source>%1 bytes</source>
        <translation>%1 Bytes</translation>
    </message>
    <message>
        <source>%1 KB</source>
        <translation>%1 KB</translation>
    </message>
    <message>
        <source>%1 MB</source>
        <translation>%1 MB</translation>
    </message>
    <message>
        <source>%1 GB</source>
        <translation>%1 GB</translation>
    </message>
    <message>
        <source>File %1 of %2</source>
        <translation>Datei %1 von %2</translation>
    </message>
    <message>
        <source>%1: %2 of %3</source>
        <translation>%1: %2 von %3</translation>
    </message>
    <message>
        <source>%1: %2</source>
        <translation>%1: %2</translation>
    </message>
    <message>
        <source>%1/s</source>
        <translation>%1/s</translation>
    </message>
</context>
<context>
    <name>TMainForm</name>
    <message>
        <source>Information is not available</source>
        <translation>Keine Informationen verfügbar</translation>
    </message>
    <message>
        <source>%1 launcher</source>
        <translation>%1-Launcher</translation>
    </message>
    <message>
        <source>Keeps %1 up to date and starts it</source>
        <translation>Hält %1 aktuell und startet es</translation>
    </message>
    <message>
        <source>Installed version</source>
        <translation>Installierte Version</translation>
    </message>
    <message>
        <source>Latest version</source>
        <translation>Neueste Version</translation>
    </message>
    <message>
        <source>Release date</source>
        <translation>Veröffentlichungsdatum</translation>
    </message>
    <message>
        <source>What&apos;s new</source>
        <translation>Neuigkeiten</translation>
    </message>
    <message>
        <source>What the latest version brings</source>
        <translation>Was die neueste Version bringt</translation>
    </message>
    <message>
        <source>Files</source>
        <translation>Dateien</translation>
    </message>
    <message>
        <source>The files of the update that have arrived</source>
        <translation>Die bereits eingetroffenen Dateien des Updates</translation>
    </message>
    <message>
        <source>Download</source>
        <translation>Download</translation>
    </message>
    <message>
        <source>The file under way: what has arrived of it</source>
        <translation>Die Datei in Arbeit: was davon eingetroffen ist</translation>
    </message>
    <message>
        <source>Activity log</source>
        <translation>Aktivitätsprotokoll</translation>
    </message>
    <message>
        <source>Every step of this run</source>
        <translation>Jeder Schritt dieses Laufs</translation>
    </message>
    <message>
        <source>Versions</source>
        <translation>Versionen</translation>
    </message>
    <message>
        <source>The installed version, the latest one and its date</source>
        <translation>Die installierte Version, die neueste und ihr Datum</translation>
    </message>
    <message>
        <source>%1 by %2</source>
        <translation>%1 von %2</translation>
    </message>
    <message>
        <source>Not known yet</source>
        <translation>Noch nicht bekannt</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Fehler</translation>
    </message>
    <message>
        <source>Go back to version %1</source>
        <translation>Zu Version %1 zurückkehren</translation>
    </message>
    <message>
        <source>%1 notification</source>
        <translation>%1-Benachrichtigung</translation>
    </message>
    <message>
        <source>Go back to version %1? The installed version %2 will not be offered again.</source>
        <translation>Zu Version %1 zurückkehren? Die installierte Version %2 wird nicht mehr angeboten.</translation>
    </message>
    <message>
        <source>Failed to start quillmoth (%1)...</source>
        <translation>quillmoth konnte nicht gestartet werden (%1)...</translation>
    </message>
    <message>
        <source>Installed version: Not installed</source>
        <translation>Installierte Version: nicht installiert</translation>
    </message>
    <message>
        <source>Installed version: %1</source>
        <translation>Installierte Version: %1</translation>
    </message>
    <message>
        <source>Latest version available: %1</source>
        <translation>Neueste verfügbare Version: %1</translation>
    </message>
    <message>
        <source>Latest version available: %1 (%2 channel)</source>
        <translation>Neueste verfügbare Version: %1 (Kanal %2)</translation>
    </message>
    <message>
        <source>Release date: %1</source>
        <translation>Veröffentlicht am: %1</translation>
    </message>
</context>
</TS>
