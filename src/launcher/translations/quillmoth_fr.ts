<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fr">
<context>
    <name>EngineTexts</name>
    <message>
        <source>Unable to successfully upgrade</source>
        <translation>Impossible d&apos;effectuer la mise à jour</translation>
    </message>
    <message>
        <source>Unable to go back</source>
        <translation>Impossible de revenir en arrière</translation>
    </message>
    <message>
        <source>%1 launcher</source>
        <translation>Lanceur de %1</translation>
    </message>
    <message>
        <source>%1 notification</source>
        <translation>Notification de %1</translation>
    </message>
    <message>
        <source>Update is available for you. Do you want to download new %1?</source>
        <translation>Une mise à jour est disponible. Voulez-vous télécharger la nouvelle version de %1&#xa0;?</translation>
    </message>
    <message>
        <source>Version %1 was withdrawn by its publisher. Do you want to go back to version %2?</source>
        <translation>La version %1 a été retirée par son éditeur. Voulez-vous revenir à la version %2&#xa0;?</translation>
    </message>
    <message>
        <source>Version %1 on the channel %2 is older than the installed one. Do you want to go back to it?</source>
        <translation>La version %1 du canal %2 est plus ancienne que celle qui est installée. Voulez-vous y revenir&#xa0;?</translation>
    </message>
    <message>
        <source>Failed to get version information</source>
        <translation>Impossible d&apos;obtenir les informations de version</translation>
    </message>
    <message>
        <source>Could not load one of the files</source>
        <translation>Impossible de charger l&apos;un des fichiers</translation>
    </message>
    <message>
        <source>The launcher cannot write to its folder %1</source>
        <translation>Le lanceur ne peut pas écrire dans son dossier %1</translation>
    </message>
    <message>
        <source>The launcher needs a folder of its own that you can write. Move it into such a folder, for example one under your home folder, and start it from there.</source>
        <translation>Le lanceur a besoin d&apos;un dossier à lui dans lequel vous pouvez écrire. Déplacez-le dans un tel dossier, par exemple un dossier de votre dossier personnel, et lancez-le depuis cet endroit.</translation>
    </message>
    <message>
        <source>another launcher is updating this folder</source>
        <translation>un autre lanceur est en train de mettre à jour ce dossier</translation>
    </message>
    <message>
        <source>There is no previous version to go back to</source>
        <translation>Il n&apos;y a pas de version précédente à laquelle revenir</translation>
    </message>
    <message>
        <source>Going back failed</source>
        <translation>Le retour en arrière a échoué</translation>
    </message>
    <message>
        <source>Going back failed: %1</source>
        <translation>Le retour en arrière a échoué&#xa0;: %1</translation>
    </message>
    <message>
        <source>The launcher cannot tell which folder it is in: the folder&apos;s name is not valid text (%1). Move it into a folder with a plain name and start it from there.</source>
        <translation>Le lanceur ne peut pas déterminer dans quel dossier il se trouve&#xa0;: le nom du dossier n&apos;est pas un texte valide (%1). Déplacez-le dans un dossier au nom simple et lancez-le depuis cet endroit.</translation>
    </message>
    <message>
        <source>Installed version: %1</source>
        <translation>Version installée&#xa0;: %1</translation>
    </message>
    <message>
        <source>New version: %1</source>
        <translation>Nouvelle version&#xa0;: %1</translation>
    </message>
    <message>
        <source>New version: %1 (older)</source>
        <translation>Nouvelle version&#xa0;: %1 (plus ancienne)</translation>
    </message>
    <message>
        <source>Channel: %1</source>
        <translation>Canal&#xa0;: %1</translation>
    </message>
    <message>
        <source>Download size: %1</source>
        <translation>Taille du téléchargement&#xa0;: %1</translation>
    </message>
    <message>
        <source>Server: %1</source>
        <translation>Serveur&#xa0;: %1</translation>
    </message>
    <message>
        <source>Log file: %1</source>
        <translation>Fichier journal&#xa0;: %1</translation>
    </message>
    <message>
        <source>Error on connect: connection refused</source>
        <translation>Erreur de connexion&#xa0;: connexion refusée</translation>
    </message>
    <message>
        <source>No answer came from the server for %1 s</source>
        <translation>Le serveur n&apos;a pas répondu pendant %1 s</translation>
    </message>
    <message>
        <source>The server answered %1 for %2</source>
        <translation>Le serveur a répondu %1 pour %2</translation>
    </message>
    <message>
        <source>Disconnect from server without any data was occured</source>
        <translation>Déconnexion du serveur sans aucune donnée reçue</translation>
    </message>
    <message>
        <source>An error occurred during the execution of the version information request: %1</source>
        <translation>Une erreur s&apos;est produite lors de la demande des informations de version&#xa0;: %1</translation>
    </message>
    <message>
        <source>An error occurred during the execution of the file request: %1</source>
        <translation>Une erreur s&apos;est produite lors de la demande d&apos;un fichier&#xa0;: %1</translation>
    </message>
    <message>
        <source>An error occurred during parsing version information: %1</source>
        <translation>Une erreur s&apos;est produite lors de la lecture des informations de version&#xa0;: %1</translation>
    </message>
    <message>
        <source>The transfer of %1 broke off after %2 of %3 bytes</source>
        <translation>Le transfert de %1 s&apos;est interrompu après %2 octets sur %3</translation>
    </message>
    <message>
        <source>The transfer of %1 broke off</source>
        <translation>Le transfert de %1 s&apos;est interrompu</translation>
    </message>
</context>
<context>
    <name>ProgressText</name>
    <message>
        <source>%1 s left</source>
        <translation>%1 s restantes</translation>
    </message>
    <message>
        <source>%1 min left</source>
        <translation>%1 min restantes</translation>
    </message>
    <message>
        <source>%1 h %2 min left</source>
        <translation>%1 h %2 min restantes</translation>
    </message>
    <message>
        <source>%1 bytes</source>
        <translation>%1 octets</translation>
    </message>
    <message>
        <source>%1 KB</source>
        <translation>%1 Ko</translation>
    </message>
    <message>
        <source>%1 MB</source>
        <translation>%1 Mo</translation>
    </message>
    <message>
        <source>%1 GB</source>
        <translation>%1 Go</translation>
    </message>
    <message>
        <source>File %1 of %2</source>
        <translation>Fichier %1 sur %2</translation>
    </message>
    <message>
        <source>%1: %2 of %3</source>
        <translation>%1&#xa0;: %2 sur %3</translation>
    </message>
    <message>
        <source>%1: %2</source>
        <translation>%1&#xa0;: %2</translation>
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
        <translation>Informations non disponibles</translation>
    </message>
    <message>
        <source>%1 launcher</source>
        <translation>Lanceur de %1</translation>
    </message>
    <message>
        <source>Keeps %1 up to date and starts it</source>
        <translation>Tient %1 à jour et le lance</translation>
    </message>
    <message>
        <source>Installed version</source>
        <translation>Version installée</translation>
    </message>
    <message>
        <source>Latest version</source>
        <translation>Dernière version</translation>
    </message>
    <message>
        <source>Release date</source>
        <translation>Date de publication</translation>
    </message>
    <message>
        <source>What&apos;s new</source>
        <translation>Nouveautés</translation>
    </message>
    <message>
        <source>What the latest version brings</source>
        <translation>Ce qu&apos;apporte la dernière version</translation>
    </message>
    <message>
        <source>Files</source>
        <translation>Fichiers</translation>
    </message>
    <message>
        <source>The files of the update that have arrived</source>
        <translation>Les fichiers de la mise à jour déjà reçus</translation>
    </message>
    <message>
        <source>Download</source>
        <translation>Téléchargement</translation>
    </message>
    <message>
        <source>The file under way: what has arrived of it</source>
        <translation>Le fichier en cours&#xa0;: ce qui en est arrivé</translation>
    </message>
    <message>
        <source>Activity log</source>
        <translation>Journal d&apos;activité</translation>
    </message>
    <message>
        <source>Every step of this run</source>
        <translation>Chaque étape de cette exécution</translation>
    </message>
    <message>
        <source>Versions</source>
        <translation>Versions</translation>
    </message>
    <message>
        <source>The installed version, the latest one and its date</source>
        <translation>La version installée, la dernière et sa date</translation>
    </message>
    <message>
        <source>%1 by %2</source>
        <translation>%1 par %2</translation>
    </message>
    <message>
        <source>Not known yet</source>
        <translation>Pas encore connu</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Erreur</translation>
    </message>
    <message>
        <source>Go back to version %1</source>
        <translation>Revenir à la version %1</translation>
    </message>
    <message>
        <source>%1 notification</source>
        <translation>Notification de %1</translation>
    </message>
    <message>
        <source>Go back to version %1? The installed version %2 will not be offered again.</source>
        <translation>Revenir à la version %1&#xa0;? La version installée %2 ne sera plus proposée.</translation>
    </message>
    <message>
        <source>Failed to start quillmoth (%1)...</source>
        <translation>Impossible de démarrer quillmoth (%1)...</translation>
    </message>
    <message>
        <source>Installed version: Not installed</source>
        <translation>Version installée&#xa0;: non installée</translation>
    </message>
    <message>
        <source>Installed version: %1</source>
        <translation>Version installée&#xa0;: %1</translation>
    </message>
    <message>
        <source>Latest version available: %1</source>
        <translation>Dernière version disponible&#xa0;: %1</translation>
    </message>
    <message>
        <source>Latest version available: %1 (%2 channel)</source>
        <translation>Dernière version disponible&#xa0;: %1 (canal %2)</translation>
    </message>
    <message>
        <source>Release date: %1</source>
        <translation>Date de publication&#xa0;: %1</translation>
    </message>
</context>
</TS>
