<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="es">
<context>
    <name>EngineTexts</name>
    <message>
        <source>Unable to successfully upgrade</source>
        <translation>No se pudo actualizar</translation>
    </message>
    <message>
        <source>Unable to go back</source>
        <translation>No se puede volver atrás</translation>
    </message>
    <message>
        <source>%1 launcher</source>
        <translation>Lanzador de %1</translation>
    </message>
    <message>
        <source>%1 notification</source>
        <translation>Notificación de %1</translation>
    </message>
    <message>
        <source>Update is available for you. Do you want to download new %1?</source>
        <translation>Hay una actualización disponible. ¿Quiere descargar la nueva versión de %1?</translation>
    </message>
    <message>
        <source>Version %1 was withdrawn by its publisher. Do you want to go back to version %2?</source>
        <translation>La versión %1 fue retirada por su editor. ¿Quiere volver a la versión %2?</translation>
    </message>
    <message>
        <source>Version %1 on the channel %2 is older than the installed one. Do you want to go back to it?</source>
        <translation>La versión %1 del canal %2 es más antigua que la instalada. ¿Quiere volver a ella?</translation>
    </message>
    <message>
        <source>Failed to get version information</source>
        <translation>No se pudo obtener la información de la versión</translation>
    </message>
    <message>
        <source>Could not load one of the files</source>
        <translation>No se pudo cargar uno de los archivos</translation>
    </message>
    <message>
        <source>The launcher cannot write to its folder %1</source>
        <translation>El lanzador no puede escribir en su carpeta %1</translation>
    </message>
    <message>
        <source>The launcher needs a folder of its own that you can write. Move it into such a folder, for example one under your home folder, and start it from there.</source>
        <translation>El lanzador necesita una carpeta propia en la que usted pueda escribir. Muévalo a una carpeta así, por ejemplo una dentro de su carpeta personal, e inícielo desde allí.</translation>
    </message>
    <message>
        <source>another launcher is updating this folder</source>
        <translation>otro lanzador está actualizando esta carpeta</translation>
    </message>
    <message>
        <source>There is no previous version to go back to</source>
        <translation>No hay ninguna versión anterior a la que volver</translation>
    </message>
    <message>
        <source>Going back failed</source>
        <translation>No se pudo volver atrás</translation>
    </message>
    <message>
        <source>Going back failed: %1</source>
        <translation>No se pudo volver atrás: %1</translation>
    </message>
    <message>
        <source>The launcher cannot tell which folder it is in: the folder&apos;s name is not valid text (%1). Move it into a folder with a plain name and start it from there.</source>
        <translation>El lanzador no puede saber en qué carpeta está: el nombre de la carpeta no es un texto válido (%1). Muévalo a una carpeta con un nombre sencillo e inícielo desde allí.</translation>
    </message>
    <message>
        <source>Installed version: %1</source>
        <translation>Versión instalada: %1</translation>
    </message>
    <message>
        <source>New version: %1</source>
        <translation>Versión nueva: %1</translation>
    </message>
    <message>
        <source>New version: %1 (older)</source>
        <translation>Versión nueva: %1 (más antigua)</translation>
    </message>
    <message>
        <source>Channel: %1</source>
        <translation>Canal: %1</translation>
    </message>
    <message>
        <source>Download size: %1</source>
        <translation>Tamaño de la descarga: %1</translation>
    </message>
    <message>
        <source>Server: %1</source>
        <translation>Servidor: %1</translation>
    </message>
    <message>
        <source>Log file: %1</source>
        <translation>Archivo de registro: %1</translation>
    </message>
    <message>
        <source>Error on connect: connection refused</source>
        <translation>Error al conectar: conexión rechazada</translation>
    </message>
    <message>
        <source>No answer came from the server for %1 s</source>
        <translation>El servidor no respondió durante %1 s</translation>
    </message>
    <message>
        <source>The server answered %1 for %2</source>
        <translation>El servidor respondió %1 para %2</translation>
    </message>
    <message>
        <source>Disconnect from server without any data was occured</source>
        <translation>El servidor cerró la conexión sin enviar datos</translation>
    </message>
    <message>
        <source>An error occurred during the execution of the version information request: %1</source>
        <translation>Se produjo un error al solicitar la información de la versión: %1</translation>
    </message>
    <message>
        <source>An error occurred during the execution of the file request: %1</source>
        <translation>Se produjo un error al solicitar un archivo: %1</translation>
    </message>
    <message>
        <source>An error occurred during parsing version information: %1</source>
        <translation>Se produjo un error al leer la información de la versión: %1</translation>
    </message>
    <message>
        <source>The transfer of %1 broke off after %2 of %3 bytes</source>
        <translation>La transferencia de %1 se interrumpió tras %2 de %3 bytes</translation>
    </message>
    <message>
        <source>The transfer of %1 broke off</source>
        <translation>La transferencia de %1 se interrumpió</translation>
    </message>
</context>
<context>
    <name>ProgressText</name>
    <message>
        <source>%1 s left</source>
        <translation>quedan %1 s</translation>
    </message>
    <message>
        <source>%1 min left</source>
        <translation>quedan %1 min</translation>
    </message>
    <message>
        <source>%1 h %2 min left</source>
        <translation>quedan %1 h %2 min</translation>
    </message>
    <message>
        <source>%1 bytes</source>
        <translation>%1 bytes</translation>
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
        <translation>Archivo %1 de %2</translation>
    </message>
    <message>
        <source>%1: %2 of %3</source>
        <translation>%1: %2 de %3</translation>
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
        <translation>La información no está disponible</translation>
    </message>
    <message>
        <source>%1 launcher</source>
        <translation>Lanzador de %1</translation>
    </message>
    <message>
        <source>Keeps %1 up to date and starts it</source>
        <translation>Mantiene %1 actualizado y lo inicia</translation>
    </message>
    <message>
        <source>Installed version</source>
        <translation>Versión instalada</translation>
    </message>
    <message>
        <source>Latest version</source>
        <translation>Última versión</translation>
    </message>
    <message>
        <source>Release date</source>
        <translation>Fecha de publicación</translation>
    </message>
    <message>
        <source>What&apos;s new</source>
        <translation>Novedades</translation>
    </message>
    <message>
        <source>What the latest version brings</source>
        <translation>Lo que trae la última versión</translation>
    </message>
    <message>
        <source>Files</source>
        <translation>Archivos</translation>
    </message>
    <message>
        <source>The files of the update that have arrived</source>
        <translation>Los archivos de la actualización que ya han llegado</translation>
    </message>
    <message>
        <source>Download</source>
        <translation>Descarga</translation>
    </message>
    <message>
        <source>The file under way: what has arrived of it</source>
        <translation>El archivo en curso: lo que ha llegado de él</translation>
    </message>
    <message>
        <source>Activity log</source>
        <translation>Registro de actividad</translation>
    </message>
    <message>
        <source>Every step of this run</source>
        <translation>Cada paso de esta ejecución</translation>
    </message>
    <message>
        <source>Versions</source>
        <translation>Versiones</translation>
    </message>
    <message>
        <source>The installed version, the latest one and its date</source>
        <translation>La versión instalada, la última y su fecha</translation>
    </message>
    <message>
        <source>%1 by %2</source>
        <translation>%1 de %2</translation>
    </message>
    <message>
        <source>Not known yet</source>
        <translation>Aún no se sabe</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Error</translation>
    </message>
    <message>
        <source>Go back to version %1</source>
        <translation>Volver a la versión %1</translation>
    </message>
    <message>
        <source>%1 notification</source>
        <translation>Notificación de %1</translation>
    </message>
    <message>
        <source>Go back to version %1? The installed version %2 will not be offered again.</source>
        <translation>¿Volver a la versión %1? La versión instalada %2 no se volverá a ofrecer.</translation>
    </message>
    <message>
        <source>Failed to start quillmoth (%1)...</source>
        <translation>No se pudo iniciar quillmoth (%1)...</translation>
    </message>
    <message>
        <source>Installed version: Not installed</source>
        <translation>Versión instalada: no instalada</translation>
    </message>
    <message>
        <source>Installed version: %1</source>
        <translation>Versión instalada: %1</translation>
    </message>
    <message>
        <source>Latest version available: %1</source>
        <translation>Última versión disponible: %1</translation>
    </message>
    <message>
        <source>Latest version available: %1 (%2 channel)</source>
        <translation>Última versión disponible: %1 (canal %2)</translation>
    </message>
    <message>
        <source>Release date: %1</source>
        <translation>Fecha de publicación: %1</translation>
    </message>
</context>
</TS>
